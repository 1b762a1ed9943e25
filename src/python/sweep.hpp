// The one loop that collects a sweep run on the pool.
//
// The calling thread holds the interpreter lock throughout: it hands the items to the pool,
// turns each finished item into Python objects in item order while the rest run, and checks for
// signals at least every StopCheck::PERIOD. When a handler raises, the run is cancelled (the
// running items finish, the rest never start) and the handler's exception reaches the caller.
// Workers touch no Python object.
#pragma once

#include <Python.h>

#include <cstdint>

#include "core/stop.hpp"
#include "pool/pool.hpp"
#include "python/binding/frame.hpp"
#include "python/binding/ref.hpp"

namespace tervalo::py {

// A new list of n slots filled in order. Dropped part-way (a stopped or failed sweep), it
// releases the items made and no more: a huge list would otherwise walk every empty slot.
class ListInOrder {
public:
    explicit ListInOrder(uint64_t n) : list_(Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)))) {
        if (!list_) throw ErrorAlreadySet{};
    }
    ~ListInOrder() {
        if (list_ && interpreter_held()) {
            Py_SET_SIZE(reinterpret_cast<PyVarObject*>(list_.get()), filled_);
        }
    }
    ListInOrder(const ListInOrder&) = delete;
    ListInOrder& operator=(const ListInOrder&) = delete;

    // Takes the new reference `item` into the next slot; a null item (its making failed with
    // an exception set) throws ErrorAlreadySet.
    void append(PyObject* item) {
        if (!item) throw ErrorAlreadySet{};
        PyList_SET_ITEM(list_.get(), filled_++, item);
    }

    // The full list.
    PyObject* release() { return list_.release(); }

private:
    Ref list_;
    Py_ssize_t filled_ = 0;
};

// Runs items [0, n) (body is called with [i, i + 1)) on the pool and calls collect(i) for each
// finished item in order on the calling thread; collect throws ErrorAlreadySet when it fails
// with a Python exception set. Throws ErrorAlreadySet when a signal handler raised; an item's
// exception is rethrown. Every item has finished or been dropped when this returns or throws.
template <class Collect>
void run_and_collect(uint64_t n, pool::RangeBody body, const void* state, Collect&& collect) {
    StopCheck stop = signal_check();
    if (!pool::run_in_order(n, body, state, StopCheck::PERIOD, collect,
                            [&] { return stop.stop_requested(); })) {
        throw ErrorAlreadySet{};
    }
}

}  // namespace tervalo::py
