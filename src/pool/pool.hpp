// The process-wide work-stealing pool that runs the items of the sweeps.
//
// Made at first use. Its size is TERVALO_NUM_THREADS when that holds a positive integer,
// otherwise the number of processors this process may run on, and never more than MAX_SIZE().
// The thread that starts a sweep counts as one of them: it runs items when the workers leave it
// idle, so a size of 1 runs every sweep on the calling thread alone.
//
// A worker thread the system refuses to start does not end the process: the pool is sized to
// the threads it could start. A process forked while the pool exists gets a new pool of the
// configured size at its first sweep (so does the parent).
//
// This header knows nothing of the models or of Python: work is handed over as a plain function
// and a pointer to its state, so that any caller (core models included) can use it without
// depending on the pool, and the pool without depending on them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace tervalo::pool {

// Work on the items [begin, end) of a sweep; `state` is the caller's, shared by every range.
using RangeBody = void (*)(const void* state, uint64_t begin, uint64_t end);

// Calls body on disjoint ranges that cover [0, n) and returns when every range is done. Fewer
// than two items are never divided and run on the calling thread. The pool is made here if it
// does not exist yet, for n = 0 too. An exception thrown by body stops the remaining ranges and
// is rethrown here.
void for_ranges(uint64_t n, RangeBody body, const void* state);

// Items [0, n) handed to the pool one at a time, for a caller that waits for them in its own
// way: it collects each finished item while the rest run, and may stop early. body is called
// with single-item ranges [i, i + 1).
class Run {
public:
    Run(uint64_t n, RangeBody body, const void* state);
    // Cancels what has not started and waits for the items that are running.
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // Whether item i is done, waiting up to `timeout` for it. While it waits the calling thread
    // may run one item itself (when the pool has no worker, or when a whole timeout passed
    // without the item finishing), so a call can overrun the timeout by one item. An exception
    // thrown by an item is rethrown here once the running items have finished.
    bool wait(uint64_t i, std::chrono::nanoseconds timeout);

    // Runs the items no worker has taken on the calling thread, then waits for the rest;
    // rethrows an item's exception.
    void finish_here();

    // No further item starts; returns once the running ones are done. Items done before stay
    // done, the rest never run.
    void cancel();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The number of threads that share a sweep, the calling thread included; makes the pool if it
// does not exist yet.
int size();

// The largest size: four times the usable processors, and at most 256, the fewest workers the
// pool library always allows.
int max_size();

// The size an environment value asks for: a positive integer in decimal digits, else nothing.
// Values above max_size() give max_size().
std::optional<int> size_from_environment(std::string_view value);

}  // namespace tervalo::pool
