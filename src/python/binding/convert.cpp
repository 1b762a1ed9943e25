/*
 * Converts Python arguments into native values for the converters declared in the header: ranged
 * unsigned integers, 64-bit counts, yes/no flags (NumPy's boolean scalar included), UTF-8 text and
 * three-float points, plus the shape checks that list and tuple arguments pass first. Each returns
 * false with the interpreter's error set, so the frame can name the argument.
 */
#include "python/binding/convert.hpp"

#include <cstring>

namespace tervalo::py {

bool convert_small_unsigned(PyObject* obj, unsigned long max, unsigned long& out) {
    const long v = PyLong_AsLong(obj);  // takes an integer index; refuses floats
    // -1 is also a valid result, so it means failure only when an error is set.
    if (v == -1 && PyErr_Occurred()) return false;
    // A value beyond the kind gets the interpreter's own overflow text, e.g. 256 for a uint8_t or
    // -1 for any kind.
    if (v < 0 || static_cast<unsigned long>(v) > max) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    out = static_cast<unsigned long>(v);
    return true;
}

bool Converter<uint64_t>::convert(PyObject* obj, uint64_t& out) {
    Ref index;
    // A non-int is first turned into an int through __index__; the Ref keeps that int alive until
    // it has been read.
    if (!PyLong_Check(obj)) {
        index = Ref::steal(PyNumber_Index(obj));
        if (!index) return false;
        obj = index.get();
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
    // The all-ones value 2^64-1 is a valid count; a negative int fails here with OverflowError.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = v;
    return true;
}

namespace {

// NumPy's boolean scalar: a type named bool_ or bool in the module numpy.
bool is_numpy_bool(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    const char* full = type->tp_name;  // "numpy.bool_" or "numpy.bool" for a static type
    // A static type's tp_name carries the module; a heap type's holds only the short name, so its
    // __module__ is read.
    if (std::strcmp(full, "numpy.bool_") == 0 || std::strcmp(full, "numpy.bool") == 0) return true;
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return false;
    Ref name = Ref::steal(PyType_GetName(type));
    Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    // A failed lookup answers false with the error cleared, so the caller reports a plain type
    // mismatch.
    if (!name || !module) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_Check(module.get()) &&
           PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
           (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
            PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
}

}  // namespace

bool Converter<bool>::convert(PyObject* obj, bool& out) {
    // Only the two singletons pass, so an int such as 1 is refused rather than read as true.
    if (obj == Py_True || obj == Py_False) {
        out = obj == Py_True;
        return true;
    }
    if (is_numpy_bool(obj)) {
        const int truth = PyObject_IsTrue(obj);
        if (truth < 0) return false;
        out = truth != 0;
        return true;
    }
    raise_mismatch(obj, "bool");
    return false;
}

bool Converter<std::string>::convert(PyObject* obj, std::string& out) {
    if (!PyUnicode_Check(obj)) {
        raise_mismatch(obj, "str");
        return false;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
    if (!utf8) return false;  // a lone surrogate: the interpreter's encoding error
    // The length comes from the encoder, so embedded NUL characters are kept.
    out.assign(utf8, static_cast<size_t>(size));
    return true;
}

bool Converter<Point>::convert(PyObject* obj, Point& out) {
    if (!PySequence_Check(obj)) {
        raise_mismatch(obj, "Sequence");
        return false;
    }
    const Py_ssize_t n = PySequence_Size(obj);
    if (n < 0) return false;
    if (n != 3) {
        PyErr_Format(PyExc_ValueError, "expected a sequence of length 3 (got %zd)", n);
        return false;
    }
    for (Py_ssize_t i = 0; i < 3; ++i) {
        Ref item = Ref::steal(PySequence_GetItem(obj, i));
        // Items convert in order; (1, 2, "x") fails at the third with the float converter's error.
        if (!item || !Converter<double>::convert(item.get(), out[static_cast<size_t>(i)])) return false;
    }
    return true;
}

bool check_list_argument(PyObject* obj) {
    // A str is a sequence, so it has to be refused before the sequence check.
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "a str cannot be converted to a list");
        return false;
    }
    if (!PySequence_Check(obj)) {
        raise_mismatch(obj, "Sequence");
        return false;
    }
    return true;
}

bool check_tuple(PyObject* obj, Py_ssize_t n) {
    if (!PyTuple_Check(obj)) {
        raise_mismatch(obj, "tuple");
        return false;
    }
    if (PyTuple_GET_SIZE(obj) != n) {
        PyErr_Format(PyExc_ValueError, "expected tuple of length %zd, but got tuple of length %zd",
                     n, PyTuple_GET_SIZE(obj));
        return false;
    }
    return true;
}

}  // namespace tervalo::py
