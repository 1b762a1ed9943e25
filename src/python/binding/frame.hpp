// The call frame shared by every function and method of the module.
//
// Rules, stated once:
// - Arguments are bound (positional, then keywords in the caller's order, then missing ones,
//   then defaults) with the interpreter-style messages built by bind().
// - Each argument is converted in signature order; the first failure ends the call. A
//   TypeError (exactly that class) is re-raised as "argument '{name}': {message}" keeping its
//   cause; every other conversion error reaches the caller unchanged.
// - Model errors become ValueError with the model's message.
// - No C++ exception crosses into the interpreter: an impossible allocation is MemoryError,
//   anything else is an internal fault (reported on stderr, raised as the fault exception).
//   The one exception is a thread being ended (pthread_exit at interpreter exit): its forced
//   unwind goes on through us, touching nothing of Python's (see interpreter_held()). So no
//   frame of ours that can run Python code is noexcept: the unwind would end the process there.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <new>
#include <source_location>
#include <stdexcept>
#include <string>

#include "core/memory.hpp"
#include "core/stop.hpp"
#include "python/binding/ref.hpp"

namespace tervalo::py {

inline constexpr size_t kMaxParams = 16;

// A function's or method's static signature. Only float parameters are ever defaulted.
struct Signature {
    const char* owner = nullptr;  // class name for methods, null for module functions
    const char* name = nullptr;
    std::array<const char*, kMaxParams> params{};
    size_t n = 0;
    size_t required = 0;
    std::array<double, kMaxParams> defaults{};  // for params[required .. n)

    // "compute_fall_factor()" or "PyTervaloWorld.step_n()".
    std::string call_name() const;
};

constexpr Signature signature(const char* name, std::initializer_list<const char*> params) {
    Signature s;
    s.name = name;
    for (const char* p : params) s.params[s.n++] = p;
    s.required = s.n;
    return s;
}

constexpr Signature method_signature(const char* owner, const char* name,
                                     std::initializer_list<const char*> params) {
    Signature s = signature(name, params);
    s.owner = owner;
    return s;
}

// The last defaults.size() parameters take these defaults.
constexpr Signature with_defaults(Signature s, std::initializer_list<double> defaults) {
    s.required = s.n - defaults.size();
    size_t i = s.required;
    for (double d : defaults) s.defaults[i++] = d;
    return s;
}

// A docstring as the interpreter reads it: the text-signature head made from the signature,
// "name(a, b=0.1)\n--\n\n" ("name($self, a)" for a method), then the prose. help(),
// inspect.signature and keyword binding all read the one list of names.
std::string signed_doc(const Signature& s, const char* prose);

// A signature's parameter names as interned str, made on its first keyword call and kept for
// the process. A caller's keyword names are the interned constants of its code, so they are
// matched by identity; any other str (a dict's key under **) falls back to comparing text.
struct InternedParams {
    std::array<PyObject*, kMaxParams> names{};
    bool ready = false;
};

template <const Signature& S>
constinit InternedParams interned_params{};

// Binds fast-call arguments onto slots[0 .. s.n) as borrowed references; a defaulted parameter
// left empty stays null. The caller of a fast call holds its arguments until it returns (a
// dict it unpacks included), so nothing a conversion runs can free them. Returns false with
// the TypeError set (MemoryError if the names could not be interned).
bool bind(const Signature& s, InternedParams& interned, PyObject* const* args, Py_ssize_t nargs,
          PyObject* kwnames, PyObject** slots);

// Re-raises a pending exact TypeError as "argument '{param}': {message}".
void name_argument(const char* param);

// TypeError "'{type}' object is not an instance of '{expected}'" ("'None' is not ..." for None).
void raise_mismatch(PyObject* obj, const char* expected);

// ValueError with a model's message.
void raise_value_error(const std::string& message);

// An internal fault: a broken assumption inside native code.
class Fault : public std::runtime_error {
public:
    explicit Fault(const std::string& what,
                   std::source_location where = std::source_location::current())
        : std::runtime_error(what), where_(where) {}
    const std::source_location& where() const { return where_; }

private:
    std::source_location where_;
};

// Thrown by glue when a Python exception is already set (a signal handler raised during long
// work): the entry point returns the error as it stands.
struct ErrorAlreadySet {};

// A stop check for long work on the calling thread, which holds the interpreter lock: it stops
// when a signal handler raised, leaving the handler's exception set (KeyboardInterrupt for
// Ctrl-C).
StopCheck signal_check();

// What the Python objects a call makes cost, as the allocator lays them out (bytes): a small
// object (a float, or an int below 2^30), a list's own object, and one float in a list with
// its slot. The interpreter's allocator gives a small object a 32-byte block of a 16 KiB pool
// after the pool's 48-byte header, 64 pools to a 1 MiB arena of which one may go to aligning
// the rest: a block costs its share of that, 32.6 bytes measured, not 32. Counting 32 let a
// call asking within 1 % of what was available start, then fail part-way.
inline constexpr uint64_t SMALL_OBJECT_BLOCK = 32;
inline constexpr uint64_t SMALL_OBJECT_BYTES = [] {
    constexpr uint64_t pool = 16 * 1024, pool_header = 48, arena = 1024 * 1024;
    constexpr uint64_t blocks = (arena / pool - 1) * ((pool - pool_header) / SMALL_OBJECT_BLOCK);
    return (arena + blocks - 1) / blocks;
}();
static_assert(SMALL_OBJECT_BYTES == 33);
inline constexpr uint64_t LIST_BYTES = 64;
inline constexpr uint64_t FLOAT_IN_LIST_BYTES = SMALL_OBJECT_BYTES + sizeof(PyObject*);

// `values` doubles held natively and as a new list of floats, both at once.
constexpr uint64_t float_list_bytes(uint64_t values) {
    return memory::plus(LIST_BYTES, memory::times(values, sizeof(double) + FLOAT_IN_LIST_BYTES));
}

// Raises MemoryError saying what a call asked for and what the process can get, as in
// "batch_sweep_rope_out: 2147483648 values need 86 GB; about 20 GB is available", and throws
// ErrorAlreadySet; a need beyond counting (memory::UNLIMITED) says so instead. `asked` names
// what `count` counts, in the plural ("steps", "curves"); a count of one drops its s ("1 world
// needs").
[[noreturn]] void refuse_memory(const char* function, uint64_t count, const char* asked,
                                uint64_t need_bytes, uint64_t available_bytes);

// Refuses (as above) unless `bytes` more can be had, and promises them to the call until the
// claim returned is dropped (see memory::Claim); requests below the budget's floor pass without
// reading the system's figures.
[[nodiscard]] memory::Claim reserve_budget(const char* function, uint64_t count,
                                           const char* asked, uint64_t bytes);

// Writes the fault report to stderr and raises the fault exception (a BaseException).
void raise_fault(const char* text, const std::source_location& where);
// The fault exception class, created on first use; never added to the module.
PyObject* fault_exception();

// The short name of a module class ("SimFrameData" for "tervalo._nativecore.SimFrameData").
inline const char* short_name(const char* qualified) {
    const char* dot = nullptr;
    for (const char* p = qualified; *p; ++p)
        if (*p == '.') dot = p;
    return dot ? dot + 1 : qualified;
}

// MemoryError for an allocation that failed inside a call, where its size is not known:
// "{owner}.{name}: the memory it asked for could not be allocated" (no owner, no "owner.").
void raise_out_of_memory(const char* owner, const char* name);

// Runs an entry point's body, turning every C++ exception into a Python one; a forced unwind
// passes. `owner` and `name` name the call in a MemoryError.
template <class Body>
PyObject* guarded(const char* owner, const char* name, Body&& body) {
    try {
        return body();
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (const ErrorAlreadySet&) {
    } catch (const std::bad_alloc&) {
        raise_out_of_memory(owner, name);
    } catch (const std::length_error&) {  // a size the caller asked for cannot be had
        raise_out_of_memory(owner, name);
    } catch (const Fault& f) {
        raise_fault(f.what(), f.where());
    } catch (const std::exception& e) {
        raise_fault(e.what(), std::source_location::current());
    } catch (...) {
        raise_fault("unknown exception", std::source_location::current());
    }
    return nullptr;
}

// Registration primitives: each returns 0, or -1 with an exception set. The name is appended
// to the module's __all__ (created on first addition) before the attribute is set.
int add_object(PyObject* module, PyObject* name, PyObject* value);
int add_function(PyObject* module, PyMethodDef* def);
int add_class(PyObject* module, PyTypeObject* type);

// One step of a group's registration: a function definition or a class getter.
struct Entry {
    PyMethodDef* function = nullptr;
    PyTypeObject* (*class_object)() = nullptr;
};
inline Entry fn(PyMethodDef& def) { return Entry{&def, nullptr}; }

// Adds the entries in order, stopping at the first failure.
int add_entries(PyObject* module, std::initializer_list<Entry> entries);

}  // namespace tervalo::py
