// Entry points generated from a signature and a native function:
//   function<S, fn>(prose)          a module function   R fn(Args...)
//   method<S, fn, Access>(prose)    a method            R fn(const T& self, Args...) / T& self
//   constructor<S, fn>()            a class constructor T fn(Args...)
// The docstring's text-signature head is made from S, so the prose follows it.
// Arguments are bound and converted by their native parameter types (convert.hpp), the
// function runs, and its result R becomes a new object: a value (to_python), Expected<V>
// (a model error raises ValueError), void (None) or a PyObject* already owned.
#pragma once

#include <Python.h>

#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "python/binding/classes.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/frame.hpp"

namespace tervalo::py {

enum class Access { Shared, Exclusive };

template <class F>
struct fn_traits;
template <class R, class... A>
struct fn_traits<R (*)(A...)> {
    using result = R;
    using args = std::tuple<std::remove_cvref_t<A>...>;
};

// A method's native function: the first parameter is the object's value.
template <class F>
struct method_traits;
template <class R, class Self, class... A>
struct method_traits<R (*)(Self&, A...)> {
    using result = R;
    using self = std::remove_const_t<Self>;
    using args = std::tuple<std::remove_cvref_t<A>...>;
};

template <class R>
PyObject* return_value(R&& result) {
    using V = std::remove_cvref_t<R>;
    if constexpr (std::is_same_v<V, PyObject*>) {
        return result;
    } else if constexpr (requires { result.ok(); result.error(); }) {
        if (!result.ok()) {
            raise_value_error(result.error());
            return nullptr;
        }
        return to_python(std::move(result.value()));
    } else {
        return to_python(std::forward<R>(result));
    }
}

// Runs long work on the calling thread: body(stop) gets a check that stops once a signal
// handler raised. What the work returns then is dropped, and the handler's exception reaches
// the caller.
template <class Body>
auto until_signalled(Body&& body) {
    StopCheck stop = signal_check();
    auto result = body(stop);
    if (stop.stopped()) throw ErrorAlreadySet{};
    return result;
}

// Converts slots[I] into the I-th native argument, in order, naming the argument on
// a TypeError. Stops at the first failure.
template <const Signature& S, class Tuple, size_t... I>
bool convert_arguments([[maybe_unused]] PyObject* const* slots, [[maybe_unused]] Tuple& values,
                       std::index_sequence<I...>) {
    // Unused for a method without arguments.
    [[maybe_unused]] auto one = [&](auto index, auto& value) -> bool {
        constexpr size_t i = decltype(index)::value;
        using V = std::remove_cvref_t<decltype(value)>;
        if (!slots[i]) {  // an omitted parameter with a default
            if constexpr (std::is_same_v<V, double>) {
                value = S.defaults[i];
                return true;
            } else {
                raise_fault("default for a non-float parameter", std::source_location::current());
                return false;
            }
        }
        if (Converter<V>::convert(slots[i], value)) return true;
        name_argument(S.params[i]);
        return false;
    };
    return (one(std::integral_constant<size_t, I>{}, std::get<I>(values)) && ...);
}

// The bound slots: the arguments themselves for the common all-positional call, else buf.
template <const Signature& S>
PyObject* const* bind_slots(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                            PyObject** buf) {
    if (!kwnames && static_cast<size_t>(nargs) == S.n) return args;
    return bind(S, interned_params<S>, args, nargs, kwnames, buf) ? buf : nullptr;
}

template <const Signature& S, class Args>
bool convert_all(PyObject* const* slots, Args& values) {
    return convert_arguments<S>(slots, values, std::make_index_sequence<std::tuple_size_v<Args>>{});
}

template <const Signature& S, auto Fn>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    using Tr = fn_traits<decltype(Fn)>;
    static_assert(std::tuple_size_v<typename Tr::args> == S.n, "signature and function differ");
    return guarded(S.owner, S.name, [&]() -> PyObject* {
        PyObject* buf[kMaxParams];
        PyObject* const* slots = bind_slots<S>(args, nargs, kwnames, buf);
        if (!slots) return nullptr;
        typename Tr::args values{};
        if (!convert_all<S>(slots, values)) return nullptr;
        if constexpr (std::is_void_v<typename Tr::result>) {
            std::apply(Fn, std::move(values));
            Py_RETURN_NONE;
        } else {
            return return_value(std::apply(Fn, std::move(values)));
        }
    });
}

// The access is taken after binding and before any argument is converted, and held to the end.
template <const Signature& S, auto Fn, Access A>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
    using Tr = method_traits<decltype(Fn)>;
    using T = typename Tr::self;
    static_assert(std::tuple_size_v<typename Tr::args> == S.n, "signature and method differ");
    return guarded(S.owner, S.name, [&]() -> PyObject* {
        PyObject* buf[kMaxParams];
        PyObject* const* slots = bind_slots<S>(args, nargs, kwnames, buf);
        if (!slots) return nullptr;
        using Guard = std::conditional_t<A == Access::Shared, SharedAccess, ExclusiveAccess>;
        Guard access(access_of<T>(self));
        if (!access.ok()) return nullptr;
        typename Tr::args values{};
        if (!convert_all<S>(slots, values)) return nullptr;
        T& value = value_of<T>(self);
        auto call = [&](auto&&... a) -> decltype(auto) { return Fn(value, std::move(a)...); };
        if constexpr (std::is_void_v<typename Tr::result>) {
            std::apply(call, std::move(values));
            Py_RETURN_NONE;
        } else {
            return return_value(std::apply(call, std::move(values)));
        }
    });
}

// signed_doc(s, prose) made once, when a definition is, and kept for the process: the
// interpreter reads a definition's docstring whenever __doc__ or a signature is asked for.
const char* kept_doc(const Signature& s, const char* prose);

template <const Signature& S, auto Fn>
PyMethodDef function(const char* prose) {
    return PyMethodDef{S.name, reinterpret_cast<PyCFunction>(
                                   reinterpret_cast<void (*)()>(&function_entry<S, Fn>)),
                       METH_FASTCALL | METH_KEYWORDS, kept_doc(S, prose)};
}

template <const Signature& S, auto Fn, Access A = Access::Shared>
PyMethodDef method(const char* prose = "") {
    return PyMethodDef{S.name, reinterpret_cast<PyCFunction>(
                                   reinterpret_cast<void (*)()>(&method_entry<S, Fn, A>)),
                       METH_FASTCALL | METH_KEYWORDS, kept_doc(S, prose)};
}

// A class constructor (tp_new gets a tuple and a dict): the arguments are laid out as a fast
// call and bound by the same rules; Fn returns the new object's value (or Expected of it).
// The slots of keywords borrow from `held`, which the caller keeps through their conversion:
// the tuple cannot change, but the dict can.
bool bind_tuple_dict(const Signature& s, InternedParams& interned, PyObject* args,
                     PyObject* kwargs, PyObject** slots, std::vector<Ref>& held);

template <const Signature& S, auto Fn>
PyObject* constructor_entry(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    using Tr = fn_traits<decltype(Fn)>;
    return guarded(S.owner, S.name, [&]() -> PyObject* {
        PyObject* slots[kMaxParams];
        std::vector<Ref> held;
        if (!bind_tuple_dict(S, interned_params<S>, args, kwargs, slots, held)) return nullptr;
        typename Tr::args values{};
        if (!convert_all<S>(slots, values)) return nullptr;
        return return_value(std::apply(Fn, std::move(values)));
    });
}

// PyClass<T>::construct = constructor<sig, &make>() gives the class its tp_new and the head of
// its docstring from the one signature.
template <const Signature& S, auto Fn>
constexpr Constructor constructor() {
    return Constructor{&S, &constructor_entry<S, Fn>};
}

}  // namespace tervalo::py
