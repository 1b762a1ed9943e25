#include "pool/pool.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "pool/limits.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/collaborative_call_once.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

namespace tervalo::pool {

namespace {

int usable_processors() { return std::max(1, tbb::info::default_concurrency()); }

class Pool;

}  // namespace

int max_size() { return std::clamp(4 * usable_processors(), 1, 256); }

std::optional<int> size_from_environment(std::string_view value) {
    if (value.empty() || !std::all_of(value.begin(), value.end(),
                                      [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc::result_out_of_range) return max_size();
    if (ec != std::errc{} || end != value.data() + value.size() || n == 0) return std::nullopt;
    return static_cast<int>(std::min<uint64_t>(n, static_cast<uint64_t>(max_size())));
}

// ---- One run's items ------------------------------------------------------------------------

struct Run::State {
    State(uint64_t n, RangeBody body, const void* arg, bool caller_only)
        : n(n), body(body), arg(arg), caller_only(caller_only), done(new std::atomic<bool>[n]) {
        for (uint64_t i = 0; i < n; ++i) done[i].store(false, std::memory_order_relaxed);
    }

    // Past every index: a claim at or above it runs nothing.
    static constexpr uint64_t CLOSED = UINT64_MAX / 2;

    const uint64_t n;
    const RangeBody body;
    const void* const arg;
    // No helper takes part: the waiting caller runs every item. Set after construction only
    // before any helper can see the run (posting it failed) or in a child forked during the
    // run, which is single-threaded then.
    bool caller_only;
    std::unique_ptr<std::atomic<bool>[]> done;

    // An item runs only while `running` counts it, and only when it was claimed (from `next`)
    // before the run was closed; so once closed and `running` is 0, body is never called again.
    std::atomic<uint64_t> next{0};
    std::atomic<uint64_t> running{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;  // the first item's exception, under mu

    std::mutex mu;
    std::condition_variable changed;  // an item finished

    // The helpers meet here: the first to arrive spreads the items, the others join its tasks.
    tbb::collaborative_once_flag spread;
    Pool* pool = nullptr;  // the pool the run was posted to; null once it cannot be told

    // Claims and runs the next item; false when none is left.
    bool run_one() {
        running.fetch_add(1);
        const uint64_t i = next.fetch_add(1);
        if (i >= n) {
            finish();
            return false;
        }
        run_claimed(i);
        return true;
    }

    // Runs item i on the calling thread unless the run was closed; for a run no helper is in.
    void run_here(uint64_t i) {
        running.fetch_add(1);
        if (next.load() >= CLOSED) {
            finish();
            return;
        }
        run_claimed(i);
    }

    void run_claimed(uint64_t i) {
        try {
            body(arg, i, i + 1);
            done[i].store(true, std::memory_order_release);
        } catch (const abi::__forced_unwind&) {
            // The thread is being ended: the run fails here, so that no waiter waits for it.
            fail(std::make_exception_ptr(std::runtime_error("a thread running an item was ended")));
            finish();
            throw;
        } catch (...) {
            fail(std::current_exception());
        }
        finish();
    }

    void fail(std::exception_ptr e) {
        std::lock_guard lock(mu);
        if (!error) error = std::move(e);
        failed.store(true);
        next.store(CLOSED);
    }

    void finish() {
        running.fetch_sub(1);
        if (caller_only) return;  // the waiter is this thread
        { std::lock_guard lock(mu); }  // a waiter between its check and its sleep sees this
        changed.notify_all();
    }

    void close_and_drain() {
        next.store(CLOSED);
        std::unique_lock lock(mu);
        changed.wait(lock, [&] { return running.load() == 0; });
    }

    [[noreturn]] void rethrow() {
        close_and_drain();
        std::rethrow_exception(error);
    }
};

// ---- The pool -------------------------------------------------------------------------------

namespace {

using RunPtr = std::shared_ptr<Run::State>;

class Pool {
public:
    // Starts as many of `wanted` helpers as the process limits leave room for, each ready to
    // work (its arena mapped) before the pool is used, so that the memory budget read next
    // counts them; then makes the arena they share.
    explicit Pool(int wanted) {
        const bool refused = start_helpers(planned_helpers(wanted, read_headroom()));
        wait_until_prepared();
        if (refused) give_back_half();
        make_arena();
    }

    ~Pool() { stop(); }

    int size() const { return static_cast<int>(threads_.size()) + 1; }
    int helpers() const { return static_cast<int>(threads_.size()); }

    // Wakes every helper to take part in the run.
    void post(const RunPtr& run) {
        {
            std::lock_guard lock(mu_);
            runs_.push_back({++posted_, run});
        }
        wake_.notify_all();
    }

    // The run is over: helpers that have not joined it yet skip it.
    void retire(const Run::State* run) {
        std::lock_guard lock(mu_);
        std::erase_if(runs_, [&](const Posted& p) { return p.run.get() == run; });
    }

private:
    struct Posted {
        uint64_t number;
        RunPtr run;
    };

    // Starts up to `helpers` threads; true when the system refused one: a limit the pool could
    // not see (processes, address space) is reached.
    bool start_helpers(int helpers) {
        threads_.reserve(static_cast<std::size_t>(helpers));
        starts_.reserve(static_cast<std::size_t>(helpers));
        pthread_attr_t attr;
        if (helpers == 0 || pthread_attr_init(&attr) != 0) return false;
        pthread_attr_setstacksize(&attr, HELPER_STACK_BYTES);
        bool refused = false;
        for (int k = 0; k < helpers; ++k) {
            starts_.push_back({this, k});
            pthread_t t;
            if (pthread_create(&t, &attr, &Pool::start, &starts_.back()) != 0) {
                refused = true;
                break;
            }
            threads_.push_back(t);
        }
        pthread_attr_destroy(&attr);
        return refused;
    }

    void wait_until_prepared() {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return prepared_ == threads_.size(); });
    }

    // Half of the helpers started leave again, so that the program can still start threads of
    // its own under the limit that refused the pool.
    void give_back_half() {
        const int kept = static_cast<int>(threads_.size()) / 2;
        {
            std::lock_guard lock(mu_);
            kept_ = kept;
        }
        wake_.notify_all();
        for (std::size_t k = kept; k < threads_.size(); ++k) pthread_join(threads_[k], nullptr);
        threads_.resize(kept);
    }

    // The oneTBB arena the helpers schedule their items in; they wait for it to be made (or
    // known not to be) before they take part in a run.
    void make_arena() {
        if (threads_.empty()) return;
        try {
            // Every slot is reserved for a helper: oneTBB has no slot to start a worker for.
            const int h = static_cast<int>(threads_.size());
            arena_ = std::make_unique<tbb::task_arena>(h, static_cast<unsigned>(h));
            arena_->initialize();
        } catch (const abi::__forced_unwind&) {
            stop();  // the helpers started hold this pool
            throw;
        } catch (...) {
            arena_.reset();  // the helpers still run items, one claim at a time
        }
        {
            std::lock_guard lock(mu_);
            ready_ = true;
        }
        wake_.notify_all();
    }

    // Ends the helpers and waits for them.
    void stop() {
        {
            std::lock_guard lock(mu_);
            ready_ = true;
            stopping_ = true;
        }
        wake_.notify_all();
        for (pthread_t t : threads_) pthread_join(t, nullptr);
        arena_.reset();
    }

    struct Start {
        Pool* pool;
        int index;
    };

    static void* start(void* arg) {
        // The thread-local data of the libraries a helper uses, and the malloc arena its first
        // allocation maps, are made now, while the memory just counted is there: made in the
        // middle of the first sweep, they would take what its budget promised to its result.
        (void)std::uncaught_exceptions();
        (void)tbb::this_task_arena::current_thread_index();
        void* first = std::malloc(1);
        asm volatile("" : : "r"(first) : "memory");  // kept: the compiler may drop a pair
        std::free(first);
        const Start& s = *static_cast<const Start*>(arg);
        s.pool->prepared();
        s.pool->serve(s.index);
        return nullptr;
    }

    void prepared() {
        {
            std::lock_guard lock(mu_);
            ++prepared_;
        }
        wake_.notify_all();
    }

    void serve(int index) {
        uint64_t seen = 0;
        while (true) {
            RunPtr run;
            {
                std::unique_lock lock(mu_);
                wake_.wait(lock, [&] {
                    return index >= kept_ || (ready_ && (stopping_ || posted_ > seen));
                });
                if (index >= kept_ || stopping_) return;
                for (const Posted& p : runs_) {
                    if (p.number > seen) {
                        run = p.run;
                        seen = p.number;
                        break;
                    }
                }
                if (!run) seen = posted_;  // the runs posted since were retired unjoined
            }
            if (run) take_part(*run);
        }
    }

    void take_part(Run::State& run) {
        try {
            if (!arena_) throw std::bad_alloc();
            arena_->execute([&] {
                tbb::collaborative_call_once(run.spread, [&] {
                    // The tasks say how many items each helper runs; the claims say which, so
                    // that items finish close to their order and the caller collects early.
                    tbb::parallel_for(
                        tbb::blocked_range<uint64_t>(0, run.n, 1),
                        [&](const tbb::blocked_range<uint64_t>& r) {
                            for (uint64_t k = r.begin(); k != r.end(); ++k) {
                                if (!run.run_one()) return;
                            }
                        },
                        tbb::simple_partitioner());
                });
            });
        } catch (const abi::__forced_unwind&) {
            throw;
        } catch (...) {
            // oneTBB could not take this thread in, or failed while spreading the items: the
            // helper claims what is left by itself, so no item waits for a task never made.
            while (run.run_one()) {
            }
        }
    }

    std::vector<pthread_t> threads_;
    std::vector<Start> starts_;  // never reallocated: each helper holds its own
    std::unique_ptr<tbb::task_arena> arena_;

    std::mutex mu_;
    std::condition_variable wake_;
    std::size_t prepared_ = 0;  // helpers that made their thread's data and arena
    int kept_ = std::numeric_limits<int>::max();  // helpers from this index on leave at once
    bool ready_ = false;  // the arena is made (or known not to be)
    bool stopping_ = false;
    uint64_t posted_ = 0;
    std::deque<Posted> runs_;  // posted and not yet retired, oldest first
};

// The pool, made at first use. A fork ends it beforehand (the child would inherit helpers it
// does not have) so that parent and child each make a new one; if it cannot be ended (a run in
// progress), the child runs every sweep on its caller, its runs in progress included, and so
// do the processes it forks: the oneTBB state they inherit is never made sound again.
std::mutex pool_mu;
Pool* the_pool_ptr = nullptr;
std::vector<Run::State*> active_runs;  // under pool_mu
bool inherited_busy = false;  // forked while a pool was busy, here or in an ancestor; never reset

void before_fork() {
    pool_mu.lock();
    if (the_pool_ptr != nullptr && active_runs.empty()) {
        delete the_pool_ptr;
        the_pool_ptr = nullptr;
    }
    // No helper holds a run's lock across the fork, so the child can take it.
    for (Run::State* run : active_runs) run->mu.lock();
}

void after_fork_in_parent() {
    for (Run::State* run : active_runs) run->mu.unlock();
    pool_mu.unlock();
}

void after_fork_in_child() {
    for (Run::State* run : active_runs) {
        run->mu.unlock();
        // The helpers are not in this process: the items they held are lost, and the caller
        // runs every item that is not done.
        run->caller_only = true;
        run->running.store(0);
        run->pool = nullptr;
    }
    if (the_pool_ptr != nullptr) {
        the_pool_ptr = nullptr;
        inherited_busy = true;
    }
    pool_mu.unlock();
}

int configured_size() {
    const char* env = std::getenv("TERVALO_NUM_THREADS");
    if (env != nullptr) {
        if (const auto n = size_from_environment(env)) return *n;
    }
    return std::min(usable_processors(), max_size());
}

Pool& the_pool() {
    if (the_pool_ptr == nullptr) {
        static const bool registered =
            pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
        (void)registered;
        the_pool_ptr = new Pool(inherited_busy ? 0 : configured_size() - 1);
    }
    return *the_pool_ptr;
}

}  // namespace

Run::Run(uint64_t n, RangeBody body, const void* arg) {
    std::lock_guard lock(pool_mu);
    Pool& pool = the_pool();
    const bool caller_only = n < 2 || pool.helpers() == 0;
    state_ = std::make_shared<State>(n, body, arg, caller_only);
    active_runs.push_back(state_.get());
    if (!caller_only) {
        state_->pool = &pool;
        try {
            pool.post(state_);
        } catch (const abi::__forced_unwind&) {
            throw;
        } catch (...) {
            state_->pool = nullptr;
            state_->caller_only = true;
        }
    }
}

Run::~Run() {
    cancel();
    std::lock_guard lock(pool_mu);
    if (state_->pool != nullptr) state_->pool->retire(state_.get());
    std::erase(active_runs, state_.get());
}

void Run::cancel() { state_->close_and_drain(); }

bool Run::wait(uint64_t i, std::chrono::nanoseconds timeout) {
    State& s = *state_;
    if (s.done[i].load(std::memory_order_acquire)) return true;
    if (s.failed.load()) s.rethrow();
    if (s.caller_only) {
        s.run_here(i);
    } else {
        std::unique_lock lock(s.mu);
        s.changed.wait_for(lock, timeout, [&] {
            return s.done[i].load(std::memory_order_acquire) || s.failed.load();
        });
    }
    if (s.failed.load()) s.rethrow();
    return s.done[i].load(std::memory_order_acquire);
}

int size() {
    std::lock_guard lock(pool_mu);
    return the_pool().size();
}

}  // namespace tervalo::pool
