// Classes of the module: one generic heap type per native value type T.
//
// A class is declared by specialising PyClass<T> with
//   static constexpr const char* name;   // "tervalo._nativecore.EnergyBudget"
//   static constexpr const char* doc;    // class docstring or nullptr (its prose, for a
//                                        // constructible class)
//   static inline PyGetSetDef getset[];  // field<&T::member>("name"), ..., {}
// and optionally
//   static std::string repr(const T&);   // the fixed text form (str gives the same)
//   static inline PyMethodDef methods[]; // method<...>, ..., {}
//   static inline PyType_Slot slots[];   // extra type slots, {0, nullptr}-terminated
//   static int ready(PyTypeObject*);     // runs once after the type is made
//                                        // (add_class_constant gives enumeration members)
//   static constexpr Constructor construct = constructor<sig, &make>();  // function.hpp
// Without construct the class allows no instantiation. No class is a base class; instances
// have no dict and no weak references. Objects store T natively beside an access flag.
#pragma once

#include <Python.h>

#include <concepts>
#include <cstdint>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/binding/convert.hpp"
#include "python/binding/frame.hpp"

namespace tervalo::py {

template <class T>
struct PyClass;

// A class's constructor: its signature heads the class docstring, its entry is tp_new.
struct Constructor {
    const Signature* signature;
    newfunc entry;
};

template <class T>
concept HasPyClass = requires { PyClass<T>::name; };

// The access flag: > 0 readers, -1 one writer.
struct AccessFlag {
    int32_t state = 0;
};

template <class T>
struct Object {
    PyObject_HEAD
    AccessFlag access;
    T value;
};

template <class T>
T& value_of(PyObject* self) {
    return reinterpret_cast<Object<T>*>(self)->value;
}

template <class T>
AccessFlag& access_of(PyObject* self) {
    return reinterpret_cast<Object<T>*>(self)->access;
}

// RAII access guards; check ok() right after construction (the RuntimeError is then set).
class SharedAccess {
public:
    explicit SharedAccess(AccessFlag& flag) : flag_(flag) {
        if (flag_.state < 0) {
            PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
            ok_ = false;
        } else {
            ++flag_.state;
        }
    }
    ~SharedAccess() {
        if (ok_ && interpreter_held()) --flag_.state;
    }
    SharedAccess(const SharedAccess&) = delete;
    SharedAccess& operator=(const SharedAccess&) = delete;
    bool ok() const { return ok_; }

private:
    AccessFlag& flag_;
    bool ok_ = true;
};

class ExclusiveAccess {
public:
    explicit ExclusiveAccess(AccessFlag& flag) : flag_(flag) {
        if (flag_.state != 0) {
            PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
            ok_ = false;
        } else {
            flag_.state = -1;
        }
    }
    ~ExclusiveAccess() {
        if (ok_ && interpreter_held()) flag_.state = 0;
    }
    ExclusiveAccess(const ExclusiveAccess&) = delete;
    ExclusiveAccess& operator=(const ExclusiveAccess&) = delete;
    bool ok() const { return ok_; }

private:
    AccessFlag& flag_;
    bool ok_ = true;
};

template <class T>
class ClassObject {
public:
    // The class object, made on first use and kept for the life of the process. A call that
    // fails returns its error; the next call tries again.
    static PyTypeObject* type() {
        static PyTypeObject* made = nullptr;
        if (!made) made = make_type();
        return made;
    }

    // A new object holding value, or null with an exception set.
    static PyObject* make(T value) {
        PyTypeObject* t = type();
        if (!t) return nullptr;
        return make_in(t, std::move(value));
    }

    // The same for a type still being made (PyClass<T>::ready builds a class's constants).
    static PyObject* make_in(PyTypeObject* t, T value) {
        PyObject* self = t->tp_alloc(t, 0);
        if (!self) return nullptr;
        auto* obj = reinterpret_cast<Object<T>*>(self);
        obj->access = AccessFlag{};
        new (&obj->value) T(std::move(value));
        return self;
    }

    static bool is_instance(PyObject* obj) {
        PyTypeObject* t = type();
        return t && PyObject_TypeCheck(obj, t);
    }

private:
    static void dealloc(PyObject* self) {
        PyTypeObject* t = Py_TYPE(self);
        reinterpret_cast<Object<T>*>(self)->value.~T();
        t->tp_free(self);
        Py_DECREF(t);
    }

    static PyObject* repr(PyObject* self) {
        return guarded(short_name(PyClass<T>::name), "__repr__", [&]() -> PyObject* {
            SharedAccess access(access_of<T>(self));
            if (!access.ok()) return nullptr;
            return to_python(PyClass<T>::repr(value_of<T>(self)));
        });
    }

    static PyTypeObject* make_type() {
        using C = PyClass<T>;
        std::vector<PyType_Slot> slots;
        slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)});
        std::string doc;  // the type keeps a copy
        if constexpr (requires { C::construct; }) {
            doc = signed_doc(*C::construct.signature, C::doc);
            slots.push_back({Py_tp_doc, doc.data()});
        } else if (C::doc) {
            slots.push_back({Py_tp_doc, const_cast<char*>(C::doc)});
        }
        slots.push_back({Py_tp_getset, C::getset});
        if constexpr (requires { C::repr(std::declval<const T&>()); }) {
            slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&repr)});
        }
        if constexpr (requires { C::methods; }) {
            slots.push_back({Py_tp_methods, C::methods});
        }
        if constexpr (requires { C::construct; }) {
            slots.push_back({Py_tp_new, reinterpret_cast<void*>(C::construct.entry)});
        }
        if constexpr (requires { C::slots; }) {
            for (PyType_Slot* s = C::slots; s->slot; ++s) slots.push_back(*s);
        }
        slots.push_back({0, nullptr});
        unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
        if constexpr (!requires { C::construct; }) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
        PyType_Spec spec{C::name, static_cast<int>(sizeof(Object<T>)), 0, flags, slots.data()};
        auto* t = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
        if (!t) {
            // The interpreter may fail here without saying why when an allocation of its own
            // failed.
            if (!PyErr_Occurred()) raise_out_of_memory(nullptr, C::name);
            return nullptr;
        }
        if constexpr (requires { C::ready(t); }) {
            if (C::ready(t) < 0) {
                Py_DECREF(t);
                return nullptr;
            }
        }
        return t;
    }
};

// Sets a constant attribute on a class being made, e.g. the members of an enumeration class
// from its PyClass<T>::ready: the object made from value is the one every read returns.
// Returns 0, or -1 with an exception set.
template <class T>
int add_class_constant(PyTypeObject* type, const char* name, T value) {
    Ref member = Ref::steal(ClassObject<T>::make_in(type, std::move(value)));
    if (!member) return -1;
    // An immutable type refuses setattr; its dict may still be filled while it is being made.
    if (PyDict_SetItemString(type->tp_dict, name, member.get()) < 0) return -1;
    PyType_Modified(type);
    return 0;
}

// Getter of one field: converts the stored value into a new object on every read.
template <class C, class M, M C::*Member>
PyObject* get_field(PyObject* self, void* name) {
    return guarded(short_name(PyClass<C>::name), static_cast<const char*>(name),
                   [&]() -> PyObject* {
        SharedAccess access(access_of<C>(self));
        if (!access.ok()) return nullptr;
        return to_python(value_of<C>(self).*Member);
    });
}

template <class>
struct member_traits;
template <class C, class M>
struct member_traits<M C::*> {
    using owner = C;
    using type = M;
};

// A read-only attribute for a field, with an optional docstring.
template <auto Member>
PyGetSetDef field(const char* name, const char* doc = nullptr) {
    using Tr = member_traits<decltype(Member)>;
    // The name comes back to the getter as its closure, for a MemoryError's text.
    return PyGetSetDef{name, &get_field<typename Tr::owner, typename Tr::type, Member>, nullptr, doc,
                       const_cast<char*>(name)};
}

// Records go back to Python as new objects of their class.
template <HasPyClass T>
struct ToPython<T> {
    static PyObject* convert(const T& value) { return ClassObject<T>::make(value); }
    static PyObject* convert(T&& value) { return ClassObject<T>::make(std::move(value)); }
};

// An argument that must be an object of a module class: holds the object (borrowed for the
// call) and its native value.
template <class T>
struct In {
    PyObject* object = nullptr;
    T* ptr = nullptr;
    const T& operator*() const { return *ptr; }
    const T* operator->() const { return ptr; }
};

template <class T>
struct Converter<In<T>> {
    static bool convert(PyObject* obj, In<T>& out) {
        if (!ClassObject<T>::is_instance(obj)) {
            if (!PyErr_Occurred()) raise_mismatch(obj, short_name(PyClass<T>::name));
            return false;
        }
        out.object = obj;
        out.ptr = &value_of<T>(obj);
        return true;
    }
};

template <HasPyClass T>
PyTypeObject* class_object() {
    return ClassObject<T>::type();
}

// A registration entry adding the class of T.
template <HasPyClass T>
Entry cls() {
    return Entry{nullptr, &class_object<T>};
}

}  // namespace tervalo::py
