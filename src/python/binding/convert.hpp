// Converters, one per argument kind, and the conversion of native results to new objects.
//
// Converter<T>::convert(obj, out) returns false with the kind's error set; the frame then
// names the argument (see frame.hpp). The native type of a parameter selects its kind:
//   double -> float            uint8_t / uint32_t -> unsigned 8/32-bit (range checked)
//   uint64_t -> count/index    bool -> yes/no          std::string -> text (UTF-8)
//   std::vector<X> -> list of X (any sequence but a str)
//   Point -> a sequence of exactly three floats
//   std::tuple<X...> -> a tuple of exactly that many items (inside lists)
//   In<T> -> an object of the module class holding T (see classes.hpp)
#pragma once

#include <Python.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/binding/frame.hpp"
#include "python/binding/ref.hpp"

namespace tervalo::py {

using Point = std::array<double, 3>;

template <class T>
struct Converter;

template <>
struct Converter<double> {
    static bool convert(PyObject* obj, double& out) {
        if (PyFloat_CheckExact(obj)) {
            out = PyFloat_AS_DOUBLE(obj);
            return true;
        }
        out = PyFloat_AsDouble(obj);
        return !(out == -1.0 && PyErr_Occurred());
    }
};

// Values that fit a C long, then the kind's own range.
bool convert_small_unsigned(PyObject* obj, unsigned long max, unsigned long& out);

template <>
struct Converter<uint8_t> {
    static bool convert(PyObject* obj, uint8_t& out) {
        unsigned long v;
        if (!convert_small_unsigned(obj, 255ul, v)) return false;
        out = static_cast<uint8_t>(v);
        return true;
    }
};

template <>
struct Converter<uint32_t> {
    static bool convert(PyObject* obj, uint32_t& out) {
        unsigned long v;
        if (!convert_small_unsigned(obj, 4294967295ul, v)) return false;
        out = static_cast<uint32_t>(v);
        return true;
    }
};

template <>
struct Converter<uint64_t> {
    static bool convert(PyObject* obj, uint64_t& out);
};

template <>
struct Converter<bool> {
    static bool convert(PyObject* obj, bool& out);
};

template <>
struct Converter<std::string> {
    static bool convert(PyObject* obj, std::string& out);
};

template <>
struct Converter<Point> {
    static bool convert(PyObject* obj, Point& out);
};

// Refuses a str and a non-sequence; sets the error.
bool check_list_argument(PyObject* obj);

// A long list is long work on the calling thread: its conversion polls for signals as it
// goes, and a handler that raises ends it with the handler's exception.
template <class X>
struct Converter<std::vector<X>> {
    static bool convert(PyObject* obj, std::vector<X>& out) {
        out.clear();
        StopCheck stop = signal_check();
        // Exact lists and tuples are read in place. A poll runs signal handlers and an item's
        // conversion may run any Python code, either of which can change the list: it is
        // measured again after both and just before each read. A list cut short ends the
        // reading at its new end, as its iterator would.
        if (PyList_CheckExact(obj)) {
            out.reserve(static_cast<size_t>(PyList_GET_SIZE(obj)));
            for (Py_ssize_t i = 0;; ++i) {
                if (stop.stop_requested_after(1)) return false;
                if (i >= PyList_GET_SIZE(obj)) return true;
                PyObject* item = PyList_GET_ITEM(obj, i);
                if constexpr (std::is_same_v<X, double>) {  // read without running Python code
                    if (PyFloat_CheckExact(item)) {
                        out.push_back(PyFloat_AS_DOUBLE(item));
                        continue;
                    }
                }
                Ref held = Ref::borrow(item);  // the list may let go of it meanwhile
                if (!convert_item(held.get(), out)) return false;
            }
        }
        // A tuple cannot change, and it holds its items.
        if (PyTuple_CheckExact(obj)) {
            const Py_ssize_t n = PyTuple_GET_SIZE(obj);
            out.reserve(static_cast<size_t>(n));
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (stop.stop_requested_after(1)) return false;
                if (!convert_item(PyTuple_GET_ITEM(obj, i), out)) return false;
            }
            return true;
        }
        if (!check_list_argument(obj)) return false;
        const Py_ssize_t hint = PyObject_LengthHint(obj, 0);
        if (hint < 0) return false;
        out.reserve(static_cast<size_t>(hint));
        Ref iter = Ref::steal(PyObject_GetIter(obj));
        if (!iter) return false;
        while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
            if (stop.stop_requested_after(1)) return false;
            if (!convert_item(item.get(), out)) return false;
        }
        return !PyErr_Occurred();
    }

private:
    static bool convert_item(PyObject* item, std::vector<X>& out) {
        X value{};
        if (!Converter<X>::convert(item, value)) return false;
        out.push_back(std::move(value));
        return true;
    }
};

// "expected tuple of length {}, but got tuple of length {}" / the 'tuple' mismatch.
bool check_tuple(PyObject* obj, Py_ssize_t n);

template <class... Xs>
struct Converter<std::tuple<Xs...>> {
    static bool convert(PyObject* obj, std::tuple<Xs...>& out) {
        if (!check_tuple(obj, sizeof...(Xs))) return false;
        return convert_items(obj, out, std::index_sequence_for<Xs...>{});
    }

private:
    template <size_t... I>
    static bool convert_items(PyObject* obj, std::tuple<Xs...>& out, std::index_sequence<I...>) {
        return (Converter<Xs>::convert(PyTuple_GET_ITEM(obj, I), std::get<I>(out)) && ...);
    }
};

// Passes the object itself (borrowed) for the rare function that inspects it.
template <>
struct Converter<PyObject*> {
    static bool convert(PyObject* obj, PyObject*& out) {
        out = obj;
        return true;
    }
};

// ---- Results -------------------------------------------------------------------------------
// ToPython<T>::convert(value) makes a new object; classes.hpp adds the result records.

template <class T>
struct ToPython;

// An rvalue is handed on, so a record (or a world) is moved into its new object, not copied.
template <class T>
PyObject* to_python(T&& value) {
    return ToPython<std::remove_cvref_t<T>>::convert(std::forward<T>(value));
}

// A new list of the converted values. A long one is long work on the calling thread: it polls
// for signals as it goes, and a handler that raises drops the items made.
template <class T>
PyObject* make_list(const T* values, size_t n);

// A new list of n items, item(i) a new reference for slot i, polling `stop` as make_list does
// (a caller whose own work goes on after the list passes its check, so a handler that raised
// here stops that work too).
template <class Item>
PyObject* make_list_of(size_t n, StopCheck& stop, Item&& item);

template <>
struct ToPython<double> {
    static PyObject* convert(double v) { return PyFloat_FromDouble(v); }
};
template <>
struct ToPython<bool> {
    static PyObject* convert(bool v) { return PyBool_FromLong(v); }
};
template <std::integral I>
    requires(!std::same_as<I, bool>)
struct ToPython<I> {
    static PyObject* convert(I v) {
        if constexpr (std::is_signed_v<I>) {
            return PyLong_FromLongLong(v);
        } else {
            return PyLong_FromUnsignedLongLong(v);
        }
    }
};
template <>
struct ToPython<std::string> {
    static PyObject* convert(const std::string& v) {
        return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
    }
};

// A point is a new list of three floats, like any array of floats.
template <class T, size_t N>
struct ToPython<std::array<T, N>> {
    static PyObject* convert(const std::array<T, N>& values) {
        return make_list(values.data(), N);
    }
};

template <class T>
struct ToPython<std::vector<T>> {
    static PyObject* convert(const std::vector<T>& values) {
        return make_list(values.data(), values.size());
    }
};

template <class A, class B>
struct ToPython<std::pair<A, B>> {
    static PyObject* convert(const std::pair<A, B>& pair) {
        Ref first = Ref::steal(to_python(pair.first));
        if (!first) return nullptr;
        Ref second = Ref::steal(to_python(pair.second));
        if (!second) return nullptr;
        return PyTuple_Pack(2, first.get(), second.get());
    }
};

// A new list of n slots filled in order. The collector does not track it until it is full: a
// signal handler, finaliser or gc callback that runs meanwhile and walks gc.get_objects()
// cannot reach its empty slots, and the one reference is ours. Dropped part-way (a stopped or
// failed sweep), it releases the items made and no more: a huge list would otherwise walk
// every empty slot.
class ListInOrder {
public:
    // Tests false (with the error set) when the list could not be made.
    explicit ListInOrder(uint64_t n) : list_(Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)))) {
        if (list_) PyObject_GC_UnTrack(list_.get());
    }
    ~ListInOrder() {
        if (list_ && interpreter_held()) {
            Py_SET_SIZE(reinterpret_cast<PyVarObject*>(list_.get()), filled_);
        }
    }
    ListInOrder(const ListInOrder&) = delete;
    ListInOrder& operator=(const ListInOrder&) = delete;
    explicit operator bool() const { return static_cast<bool>(list_); }

    // Takes the new reference `item` into the next slot; false for a null item (its making
    // failed with an exception set).
    bool put(PyObject* item) {
        if (!item) return false;
        PyList_SET_ITEM(list_.get(), filled_++, item);
        return true;
    }
    // As put(), throwing ErrorAlreadySet for a null item.
    void append(PyObject* item) {
        if (!put(item)) throw ErrorAlreadySet{};
    }

    // The full list, tracked from now on.
    PyObject* release() {
        PyObject_GC_Track(list_.get());
        return list_.release();
    }

private:
    Ref list_;
    Py_ssize_t filled_ = 0;
};

template <class Item>
PyObject* make_list_of(size_t n, StopCheck& stop, Item&& item) {
    ListInOrder list(n);
    if (!list) return nullptr;
    for (size_t i = 0; i < n; ++i) {
        if (stop.stop_requested_after(1)) return nullptr;
        if (!list.put(item(i))) return nullptr;
    }
    return list.release();
}

template <class T>
PyObject* make_list(const T* values, size_t n) {
    StopCheck stop = signal_check();
    return make_list_of(n, stop, [values](size_t i) { return to_python(values[i]); });
}

}  // namespace tervalo::py
