/*
 * Implements the call frame shared by the module's native entry points. It builds text-signature
 * docstrings from a Signature, binds fast-call positional and keyword arguments onto per-parameter
 * slots with interpreter-style TypeError messages, and re-labels conversion TypeErrors with the
 * argument's name. bind_tuple_dict lays a tuple-and-dict call out as a fast call, so constructors
 * go through the same bind(). Interned parameter names live in InternedParams: they are filled on
 * the first keyword call and reused after that. The rest formats MemoryError refusals from the
 * memory budget, raises the lazily created fault exception, and registers functions and classes on
 * a module while keeping __all__ in step.
 */
#include "python/binding/frame.hpp"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/fault.hpp"
#include "core/text.hpp"

namespace tervalo::py {

// Gives "owner.name()" for a method and "name()" for a module function; every TypeError message
// built by bind() starts with it.
std::string Signature::call_name() const {
    std::string s;
    if (owner) {
        s += owner;
        s += '.';
    }
    s += name;
    s += "()";
    return s;
}

std::string signed_doc(const Signature& s, const char* prose) {
    std::string doc = s.name;
    doc += '(';
    // The interpreter drops $self from the shown signature; the comma is added only when
    // parameters follow it.
    if (s.owner) doc += s.n ? "$self, " : "$self";
    for (size_t i = 0; i < s.n; ++i) {
        if (i) doc += ", ";
        doc += s.params[i];
        // Only parameters at or after required carry defaults, e.g. n=3 and required=1 gives "f(a,
        // b=0.5, c=2.0)".
        if (i >= s.required) {
            // A Python float literal: the shortest round-trip form, with a point.
            const std::string value = text::plain(s.defaults[i]);
            doc += '=';
            doc += value;
            // A form made only of digits and a sign, such as "2" for 2.0, gets ".0" appended so it
            // reads as a float; forms with a point or an exponent are left as they are.
            if (value.find_first_not_of("-0123456789") == std::string::npos) doc += ".0";
        }
    }
    // The "--" line followed by a blank line ends the text signature, which is how the interpreter
    // separates it from the prose.
    doc += ")\n--\n\n";
    if (prose) doc += prose;
    return doc;
}

namespace {

void type_error(const std::string& message) { PyErr_SetString(PyExc_TypeError, message.c_str()); }

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string join_names(const std::array<const char*, kMaxParams>& names, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        // Two names are joined by " and"; three or more take commas, with ", and" before the last
        // name.
        if (i > 0) out += count == 2 ? " and " : (i + 1 == count ? ", and " : ", ");
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

bool intern_params(const Signature& s, InternedParams& interned) {
    for (size_t i = 0; i < s.n; ++i) {
        if (interned.names[i]) continue;  // kept from an earlier attempt that failed later
        interned.names[i] = PyUnicode_InternFromString(s.params[i]);  // owned for the process
        if (!interned.names[i]) return false;
    }
    // ready is set only after every name has been interned, so a failed attempt retries the
    // remaining names on the next keyword call.
    interned.ready = true;
    return true;
}

// The parameter a keyword names, or s.n for none.
size_t keyword_slot(const Signature& s, const InternedParams& interned, PyObject* key) {
    for (size_t i = 0; i < s.n; ++i) {
        if (interned.names[i] == key) return i;
    }
    // The identity pass misses keys that are not the same interned object, such as a dict key
    // built at run time; this text comparison catches those.
    for (size_t i = 0; i < s.n; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, s.params[i]) == 0) return i;
    }
    return s.n;
}

}  // namespace

bool bind(const Signature& s, InternedParams& interned, PyObject* const* args, Py_ssize_t nargs,
          PyObject* kwnames, PyObject** slots) {
    const size_t given = static_cast<size_t>(nargs);
    // Too many positionals is checked before any slot is written, e.g. n=3, required=1, given=4
    // reads "takes from 1 to 3 positional arguments but 4 were given".
    if (given > s.n) {
        std::string m = s.call_name() + " takes ";
        if (s.required < s.n) {
            m += "from " + std::to_string(s.required) + " to " + std::to_string(s.n);
        } else {
            m += std::to_string(s.n);
        }
        m += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") +
             " given";
        type_error(m);
        return false;
    }
    // Slots past the positionals start as null, and that null is how the later steps tell an
    // unfilled parameter from a filled one.
    for (size_t i = 0; i < s.n; ++i) slots[i] = i < given ? args[i] : nullptr;

    if (kwnames) {
        // Names are interned only when keywords appear, so all-positional calls skip it; if
        // interning fails, its MemoryError stays set.
        if (!interned.ready && !intern_params(s, interned)) return false;
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            const size_t i = keyword_slot(s, interned, key);
            if (i == s.n) {
                PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'",
                             s.call_name().c_str(), key);
                return false;
            }
            // A slot that is already filled, by a positional or by an earlier keyword, means the
            // same parameter was given twice.
            if (slots[i]) {
                PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'",
                             s.call_name().c_str(), s.params[i]);
                return false;
            }
            // Keyword values follow the positionals in args, in kwnames order, so the k-th
            // keyword's value sits at nargs + k.
            slots[i] = args[nargs + k];
        }
    }

    size_t n_missing = 0;
    // Only the required parameters are counted; a defaulted slot left null gets its default later,
    // in the conversion step.
    for (size_t i = 0; i < s.required; ++i) n_missing += !slots[i];
    if (n_missing) {
        std::array<const char*, kMaxParams> missing{};  // cleared only on this error path
        size_t m = 0;
        for (size_t i = 0; i < s.required; ++i) {
            if (!slots[i]) missing[m++] = s.params[i];
        }
        type_error(s.call_name() + " missing " + std::to_string(n_missing) +
                   " required positional " + (n_missing == 1 ? "argument" : "arguments") + ": " +
                   join_names(missing, n_missing));
        return false;
    }
    return true;
}

void name_argument(const char* param) {
    // Only an exception of exactly TypeError is wrapped; subclasses and other errors are put back
    // unchanged.
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc || !Py_IS_TYPE(exc, reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
        PyErr_SetRaisedException(exc);
        return;
    }
    // original owns the caught exception and releases it on every return below, so exc stays valid
    // as a borrowed pointer until then.
    Ref original = Ref::steal(exc);
    Ref message = Ref::steal(PyObject_Str(exc));
    if (!message) return;  // the error of str() is pending
    Ref text = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", param, message.get()));
    if (!text) return;
    Ref wrapped = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, text.get()));
    if (!wrapped) return;
    // PyException_GetCause returns a new reference and PyException_SetCause steals one, so the
    // cause moves to the wrapper without a count change.
    if (PyObject* cause = PyException_GetCause(exc)) PyException_SetCause(wrapped.get(), cause);
    PyErr_SetRaisedException(wrapped.release());
}

void raise_mismatch(PyObject* obj, const char* expected) {
    if (obj == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
        return;
    }
    // If getting the qualified name fails, that error stays pending in place of the TypeError.
    Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(obj)));
    if (!qualname) return;
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", qualname.get(),
                 expected);
}

void raise_value_error(const std::string& message) {
    PyErr_SetString(PyExc_ValueError, message.c_str());
}

PyObject* fault_exception() {
    static PyObject* type = nullptr;  // created once per process, never freed
    if (!type) {
        // Deriving from BaseException keeps a plain "except Exception" in Python code from
        // catching a fault.
        type = PyErr_NewExceptionWithDoc(
            "tervalo._nativecore.InternalFault",
            "An unrecoverable error inside the native core; the call did not complete.",
            PyExc_BaseException, nullptr);
    }
    return type;
}

// SMALL_OBJECT_BYTES is derived on the basis that a float takes one 32-byte block; this stops the
// build if it does not fit.
static_assert(sizeof(PyFloatObject) <= SMALL_OBJECT_BLOCK, "a float is counted as a small object");

namespace {

// "86 GB", "1.5 GB", "730 MB", "150 KB": decimal units, as a user reads them.
std::string readable_bytes(uint64_t bytes) {
    const double b = static_cast<double>(bytes);
    char text[32];
    // At 10 GB or more, whole gigabytes are shown (8.6e10 gives "86 GB"); between 1 and 10 GB one
    // decimal keeps 1.5e9 as "1.5 GB" rather than "2 GB".
    if (b >= 1e10) {
        std::snprintf(text, sizeof text, "%.0f GB", b / 1e9);
    } else if (b >= 1e9) {
        std::snprintf(text, sizeof text, "%.1f GB", b / 1e9);
    } else if (b >= 1e6) {
        std::snprintf(text, sizeof text, "%.0f MB", b / 1e6);
    } else if (b >= 1e3) {
        std::snprintf(text, sizeof text, "%.0f KB", b / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.0f B", b);
    }
    return text;
}

}  // namespace

void refuse_memory(const char* function, uint64_t count, const char* asked, uint64_t need_bytes,
                   uint64_t available_bytes) {
    // A count of one is said in the singular: each noun whose count can be one ("worlds",
    // "bolts", "steps") makes its plural with an s.
    std::string_view noun = asked;
    // Only a count of exactly one with a noun ending in s is made singular: count 1 with "worlds"
    // reads "1 world needs", while count 2 stays "2 worlds need".
    const bool one = count == 1 && noun.ends_with('s');
    if (one) noun.remove_suffix(1);
    std::string message =
        std::string(function) + ": " + std::to_string(count) + " " + std::string(noun);
    message += one ? " needs " : " need ";
    // UNLIMITED marks a need beyond counting, so no byte figures are printed.
    if (need_bytes == memory::UNLIMITED) {
        message += "more than any machine has";
    } else {
        message += readable_bytes(need_bytes) + "; about " + readable_bytes(available_bytes) +
                   " is available";
    }
    PyErr_SetString(PyExc_MemoryError, message.c_str());
    // guarded() catches this throw and returns null with the MemoryError still set.
    throw ErrorAlreadySet{};
}

void raise_out_of_memory(const char* owner, const char* name) {
    // Formatting allocates little; where even that fails, the interpreter's own MemoryError
    // stands.
    PyErr_Format(PyExc_MemoryError, "%s%s%s: the memory it asked for could not be allocated",
                 owner ? owner : "", owner ? "." : "", name);
}

memory::Claim reserve_budget(const char* function, uint64_t count, const char* asked,
                             uint64_t bytes) {
    memory::Granted granted = memory::claim(bytes);
    if (granted.refused()) {
        const memory::Refusal& r = granted.refusal();
        // refuse_memory never returns, so take() runs only for a granted claim.
        refuse_memory(function, count, asked, r.asked, r.available);
    }
    return granted.take();
}

StopCheck signal_check() {
    // The check runs any pending signal handlers; a non-zero result means a handler raised, and
    // its exception stays set.
    return StopCheck([](void*) { return PyErr_CheckSignals() != 0; }, nullptr);
}

void raise_fault(const char* text, const std::source_location& where) {
    // The report is written before the class is fetched, so the fault reaches stderr even if
    // creating the class fails.
    report_fault(text, where);
    PyObject* type = fault_exception();
    if (!type) return;  // creating the class failed; its error is pending
    PyErr_SetString(type, text);
}

int add_object(PyObject* module, PyObject* name, PyObject* value) {
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    if (!dict) return -1;
    Ref key = Ref::steal(PyUnicode_InternFromString("__all__"));
    if (!key) return -1;
    PyObject* all = PyDict_GetItemWithError(dict, key.get());  // borrowed
    Ref created;
    if (!all) {
        // A null result with no error set means __all__ is absent, which is not a failure; a null
        // with an error set is a lookup failure.
        if (PyErr_Occurred()) return -1;
        created = Ref::steal(PyList_New(0));
        // created holds its own reference until return, while the module keeps another through the
        // attribute.
        if (!created || PyObject_SetAttrString(module, "__all__", created.get()) < 0) return -1;
        all = created.get();
    } else if (!PyList_Check(all)) {
        PyErr_SetString(PyExc_TypeError, "`__all__` must be a list");
        return -1;
    }
    // PyList_Append does not check for duplicates, so adding the same name twice lists it twice.
    if (PyList_Append(all, name) < 0) return -1;
    return PyObject_SetAttr(module, name, value);
}

int add_function(PyObject* module, PyMethodDef* def) {
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return -1;
    // The module is bound as self, and its name becomes the function's __module__.
    Ref function = Ref::steal(PyCFunction_NewEx(def, module, module_name.get()));
    if (!function) return -1;
    // The name is read back from the function object, so __all__ and the attribute share one str.
    Ref name = Ref::steal(PyObject_GetAttrString(function.get(), "__name__"));
    if (!name) return -1;
    if (!PyUnicode_Check(name.get())) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be a str");
        return -1;
    }
    return add_object(module, name.get(), function.get());
}

int add_class(PyObject* module, PyTypeObject* type) {
    if (!type) return -1;
    // PyType_GetName gives the short name, e.g. "SimFrameData", which serves as both the attribute
    // and the __all__ entry.
    Ref name = Ref::steal(PyType_GetName(type));
    if (!name) return -1;
    return add_object(module, name.get(), reinterpret_cast<PyObject*>(type));
}

int add_entries(PyObject* module, std::initializer_list<Entry> entries) {
    for (const Entry& e : entries) {
        // An entry with a function pointer is added as a function; otherwise its class getter is
        // called here and the returned type is added.
        int rc = e.function ? add_function(module, e.function) : add_class(module, e.class_object());
        if (rc < 0) return -1;
    }
    return 0;
}

}  // namespace tervalo::py

namespace tervalo::py {

const char* kept_doc(const Signature& s, const char* prose) {
    const std::string doc = signed_doc(s, prose);
    char* kept = new char[doc.size() + 1];  // never freed: definitions last as long as the process
    // size + 1 copies the terminating NUL along with the text.
    std::memcpy(kept, doc.c_str(), doc.size() + 1);
    return kept;
}

bool bind_tuple_dict(const Signature& s, InternedParams& interned, PyObject* args,
                     PyObject* kwargs, PyObject** slots) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    // flat holds the positionals and then the keyword values, the layout bind() expects for a fast
    // call.
    std::vector<PyObject*> flat(static_cast<size_t>(nargs + nkw));
    for (Py_ssize_t i = 0; i < nargs; ++i) flat[static_cast<size_t>(i)] = PyTuple_GET_ITEM(args, i);
    Ref kwnames;
    if (nkw) {
        kwnames = Ref::steal(PyTuple_New(nkw));
        if (!kwnames) return false;
        // PyDict_Next walks in insertion order, so keywords bind in the caller's order and k
        // matches the tuple index.
        Py_ssize_t pos = 0, k = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            // PyTuple_SET_ITEM steals a reference, hence Py_NewRef; the values placed in flat stay
            // borrowed from the dict.
            PyTuple_SET_ITEM(kwnames.get(), k, Py_NewRef(key));
            flat[static_cast<size_t>(nargs + k)] = value;
            ++k;
        }
    }
    // The dict's values stay alive through the call: the interpreter holds kwargs.
    return bind(s, interned, flat.data(), nargs, kwnames.get(), slots);
}

}  // namespace tervalo::py
