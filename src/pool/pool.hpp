// The process-wide work-stealing pool that runs the items of the sweeps.
//
// Made at first use and kept until the process ends. Its size is TERVALO_NUM_THREADS when that
// holds a positive integer, otherwise the number of processors this process may run on. The
// thread that starts a sweep counts as one of them: it takes part in the work while it waits, so
// a size of 1 runs every sweep on the calling thread alone.
//
// This header knows nothing of the models or of Python: work is handed over as a plain function
// and a pointer to its state, so that any caller (core models included) can use it without
// depending on the pool, and the pool without depending on them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tervalo::pool {

// Work on the items [begin, end) of a sweep; `state` is the caller's, shared by every range.
using RangeBody = void (*)(const void* state, uint64_t begin, uint64_t end);

// Calls body on disjoint ranges that cover [0, n) and returns when every range is done. The
// pool splits the work as it sees fit; fewer than two items are never divided and run on the
// calling thread. The pool is made here if it does not exist yet, for n = 0 too. An exception
// thrown by body stops the remaining ranges and is rethrown here.
void for_ranges(uint64_t n, RangeBody body, const void* state);

// The number of threads that share a sweep; makes the pool if it does not exist yet.
int size();

// The size an environment value asks for: a positive integer in decimal digits, else nothing.
std::optional<int> size_from_environment(std::string_view value);

}  // namespace tervalo::pool
