// Owning references to Python objects, and when they may be released.
#pragma once

#include <Python.h>

#include <utility>

namespace tervalo::py {

// Whether this thread holds the interpreter lock, so that it may touch Python objects. At exit
// the interpreter ends a daemon thread that asks for the lock with pthread_exit, before handing
// it the lock; the forced unwind then runs our destructors without it, while the objects they
// would release may already be gone. Every destructor of ours that touches Python state asks
// here first, and leaves that state alone otherwise: the process is ending.
inline bool interpreter_held() { return _PyThreadState_UncheckedGet() != nullptr; }

// An owning reference: every PyObject* we hold is one of these.
class Ref {
public:
    Ref() = default;
    // Takes over a new reference (may be null after a failed call).
    static Ref steal(PyObject* p) { return Ref(p); }
    // Adds a reference to a borrowed one.
    static Ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(const Ref& other) : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref other) {
        std::swap(p_, other.p_);
        return *this;
    }
    // Not noexcept: the release can run Python code (a finaliser), in which the thread may be
    // ended, and its unwind must pass.
    ~Ref() noexcept(false) {
        if (p_ && interpreter_held()) Py_DECREF(p_);
    }

    PyObject* get() const { return p_; }
    // Hands the reference to the caller (a result returned to the interpreter).
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

}  // namespace tervalo::py
