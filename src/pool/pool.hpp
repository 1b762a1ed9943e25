// The process-wide pool that runs the items of the sweeps.
//
// Made at first use. Its size is TERVALO_NUM_THREADS when that holds a positive integer,
// otherwise the number of processors this process may run on, and never more than max_size().
// The size counts the thread that starts a sweep: it waits for the items (collecting each as it
// finishes) while size - 1 helper threads run them, so a size of 1 runs every sweep on the
// calling thread alone.
//
// The helpers are our own threads, started where a refusal can be caught. Under a limit the
// pool leaves the program at least half of what it finds: it starts only as many helpers as
// half the address space, half the memory and half the threads the process can still get hold
// (pool/limits.hpp), and when the system refuses a helper all the same (a limit it could not
// read) half of those started leave again. So the pool may be smaller (with no helper, every
// sweep runs on its caller), never a process ended. Each helper has made its thread's data and
// malloc arena before the pool is first used, so the memory budget read after it counts them.
// oneTBB schedules the items among the helpers inside an arena whose every slot is reserved for
// them, so it never starts a thread of its own. A process forked while the pool is idle gets a
// new pool of the configured size at its first sweep (so does the parent). A child forked in
// the middle of a run, and every process forked from it in turn, runs all its sweeps on the
// calling thread alone: oneTBB's state there was copied while the parent's helpers were inside
// its arena, and is not known to be sound for a new one.
//
// This header knows nothing of the models or of Python: work is handed over as a plain function
// and a pointer to its state, so that any caller can use it without depending on the pool, and
// the pool without depending on them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace tervalo::pool {

// Work on the items [begin, end) of a sweep; `state` is the caller's, shared by every range.
using RangeBody = void (*)(const void* state, uint64_t begin, uint64_t end);

// Items [0, n) handed to the pool, for a caller that waits for them in item order: it collects
// each finished item while the rest run, and may stop early. body is called with single-item
// ranges [i, i + 1), each item exactly once unless the run is cancelled or an item throws.
class Run {
public:
    // The pool is made here if it does not exist yet.
    Run(uint64_t n, RangeBody body, const void* state);
    // Cancels what has not started and waits for the items that are running.
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // Whether item i is done, waiting up to `timeout` for it. Where no helper takes part (a
    // pool of size 1, fewer than two items, a child forked during the run) the calling thread
    // runs item i itself, so a call can overrun the timeout by one item. An exception thrown by
    // an item is rethrown here once the running items have finished.
    bool wait(uint64_t i, std::chrono::nanoseconds timeout);

    // No further item starts; returns once the running ones are done. Items done before stay
    // done, the rest never run.
    void cancel();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Runs items [0, n) and calls collect(i) on the calling thread for each item, in item order,
// once it is done. stop() is asked at least every `period` while the caller waits and after
// each collected item; when it answers true the run is cancelled and false is returned.
// Exceptions from an item, collect or stop reach the caller after the running items finished.
template <class Collect, class Stop>
bool run_in_order(uint64_t n, RangeBody body, const void* state, std::chrono::nanoseconds period,
                  Collect&& collect, Stop&& stop) {
    Run run(n, body, state);
    for (uint64_t i = 0; i < n; ++i) {
        while (!run.wait(i, period)) {
            if (stop()) return false;
        }
        collect(i);
        if (stop()) return false;
    }
    return true;
}

// The number of threads that share a sweep, the calling thread included; makes the pool if it
// does not exist yet.
int size();

// The largest size: four times the usable processors, and at most 256.
int max_size();

// The size an environment value asks for: a positive integer in decimal digits, else nothing.
// Values above max_size() give max_size().
std::optional<int> size_from_environment(std::string_view value);

}  // namespace tervalo::pool
