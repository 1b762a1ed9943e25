#include "pool/pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>

namespace tervalo::pool {

namespace {

using Clock = std::chrono::steady_clock;

int usable_processors() { return std::max(1, tbb::info::default_concurrency()); }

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
    const bool caller_only;  // no worker takes part: the waiting caller runs every item
    std::unique_ptr<std::atomic<bool>[]> done;

    // An item runs only while `running` counts it, and only when it was claimed (from `next`)
    // before the run was closed; so once closed and `running` is 0, body is never called again.
    std::atomic<uint64_t> next{0};
    std::atomic<uint64_t> running{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;  // the first item's exception, under mu

    std::mutex mu;
    std::condition_variable changed;  // an item finished

    // Claims and runs one item; false when none is left.
    bool run_one() {
        running.fetch_add(1);
        const uint64_t i = next.fetch_add(1);
        if (i >= n) {
            finish();
            return false;
        }
        try {
            body(arg, i, i + 1);
            done[i].store(true, std::memory_order_release);
        } catch (...) {
            std::lock_guard lock(mu);
            if (!error) error = std::current_exception();
            failed.store(true);
            next.store(CLOSED);
        }
        finish();
        return true;
    }

    void finish() {
        running.fetch_sub(1);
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

// The kernel's count of this process's threads; a joined thread leaves it a moment after
// pthread_join returns, and until then it still counts against the thread limits.
int thread_count() {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == "Threads:") {
            int n = 0;
            in >> n;
            return n;
        }
        in.ignore(1 << 16, '\n');
    }
    return -1;
}

// How many of `wanted` threads with the pool's stack size the system lets this process start
// at once. The pool library starts its workers from other workers and ends the process when
// one cannot be started, so the pool asks for no more than this.
int startable_threads(int wanted) {
    if (wanted <= 0) return 0;
    const int before = thread_count();
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return 0;
    pthread_attr_setstacksize(&attr, tbb::global_control::active_value(
                                         tbb::global_control::thread_stack_size));
    struct Gate {
        std::mutex mu;
        std::condition_variable open;
        bool released = false;
    } gate;
    auto hold = [](void* g) -> void* {
        auto& gt = *static_cast<Gate*>(g);
        std::unique_lock lock(gt.mu);
        gt.open.wait(lock, [&] { return gt.released; });
        return nullptr;
    };
    std::vector<pthread_t> started;
    for (int i = 0; i < wanted; ++i) {
        pthread_t t;
        if (pthread_create(&t, &attr, hold, &gate) != 0) break;
        started.push_back(t);
    }
    pthread_attr_destroy(&attr);
    {
        std::lock_guard lock(gate.mu);
        gate.released = true;
    }
    gate.open.notify_all();
    for (pthread_t t : started) pthread_join(t, nullptr);
    const auto deadline = Clock::now() + std::chrono::milliseconds(200);
    while (before >= 0 && thread_count() > before && Clock::now() < deadline) {
        std::this_thread::yield();
    }
    return static_cast<int>(started.size());
}

int configured_size() {
    const char* env = std::getenv("TERVALO_NUM_THREADS");
    if (env != nullptr) {
        if (const auto n = size_from_environment(env)) return *n;
    }
    return std::min(usable_processors(), max_size());
}

class Pool {
public:
    // No workers at all: every run is the caller's.
    Pool() = default;

    explicit Pool(int size) {
        workers_ = startable_threads(size - 1);
        if (workers_ == 0) return;
        handle_ = tbb::task_scheduler_handle(tbb::attach{});
        // The library's default cap on workers is one less than the processors; a larger
        // size needs the cap raised, or the extra slots stay empty.
        if (workers_ + 1 > tbb::info::default_concurrency()) {
            cap_ = std::make_unique<tbb::global_control>(
                tbb::global_control::max_allowed_parallelism,
                static_cast<std::size_t>(workers_ + 1));
        }
        // One slot is kept for the caller, which never enters the arena: the workers alone run
        // its tasks.
        arena_ = std::make_unique<tbb::task_arena>(workers_ + 1, 1);
        arena_->initialize();
        start_every_worker();
    }

    ~Pool() {
        if (!arena_) return;
        // Queued runners hold no item any more, but the arena must not go with them queued.
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        while (queued_.load() > 0 && Clock::now() < deadline) std::this_thread::yield();
        arena_->terminate();
        arena_.reset();
        cap_.reset();
        (void)tbb::finalize(handle_, std::nothrow);  // waits for the workers to end
    }

    int size() const { return workers_ + 1; }
    int workers() const { return workers_; }

    // Hands `count` runners of the run to the workers; each claims items until none is left.
    void enqueue_runners(const std::shared_ptr<Run::State>& run, int count) {
        for (int k = 0; k < count; ++k) {
            queued_.fetch_add(1);
            try {
                arena_->enqueue([run, this] {
                    while (run->run_one()) {
                    }
                    queued_.fetch_sub(1);
                });
            } catch (...) {  // a worker could not be woken: the caller runs what is left
                queued_.fetch_sub(1);
                return;
            }
        }
    }

private:
    // Workers are started on demand, from other workers; asking for all of them now keeps any
    // start within the moment after the count above was taken.
    void start_every_worker() {
        struct Meeting {
            std::atomic<int> arrived{0};
            Clock::time_point deadline;
        };
        auto meeting = std::make_shared<Meeting>();
        meeting->deadline = Clock::now() + std::chrono::milliseconds(100);
        for (int k = 0; k < workers_; ++k) {
            queued_.fetch_add(1);
            try {
                arena_->enqueue([meeting, this, n = workers_] {
                    meeting->arrived.fetch_add(1);
                    while (meeting->arrived.load() < n && Clock::now() < meeting->deadline) {
                        std::this_thread::yield();
                    }
                    queued_.fetch_sub(1);
                });
            } catch (...) {
                queued_.fetch_sub(1);
                break;
            }
        }
        while (queued_.load() > 0 && Clock::now() < meeting->deadline) std::this_thread::yield();
    }

    int workers_ = 0;
    std::atomic<int> queued_{0};  // runners enqueued and not yet finished
    tbb::task_scheduler_handle handle_;
    std::unique_ptr<tbb::global_control> cap_;  // before the arena: it must outlive it
    std::unique_ptr<tbb::task_arena> arena_;
};

// The pool, made at first use. A fork ends it beforehand (the child would inherit a library
// whose workers it does not have) so that parent and child each make a new one; if it cannot
// be ended (a run in progress on another thread), the child runs every sweep on its caller.
std::mutex pool_mu;
Pool* the_pool_ptr = nullptr;
int active_runs = 0;          // under pool_mu
bool inherited_busy = false;  // this process was forked while its parent's pool was busy

void before_fork() {
    pool_mu.lock();
    if (the_pool_ptr != nullptr && active_runs == 0) {
        delete the_pool_ptr;
        the_pool_ptr = nullptr;
    }
}
void after_fork_in_parent() { pool_mu.unlock(); }
void after_fork_in_child() {
    if (the_pool_ptr != nullptr) {  // its workers are not in this process; leave it unused
        the_pool_ptr = nullptr;
        inherited_busy = true;
    }
    active_runs = 0;
    pool_mu.unlock();
}

// Takes the pool for one run, making it if needed; give_back() at the run's end.
Pool& take_pool() {
    std::lock_guard lock(pool_mu);
    if (the_pool_ptr == nullptr) {
        static const bool registered =
            pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
        (void)registered;
        the_pool_ptr = inherited_busy ? new Pool() : new Pool(configured_size());
    }
    ++active_runs;
    return *the_pool_ptr;
}

void give_back() {
    std::lock_guard lock(pool_mu);
    --active_runs;
}

}  // namespace

Run::Run(uint64_t n, RangeBody body, const void* arg) {
    Pool& pool = take_pool();
    try {
        const bool caller_only = n < 2 || pool.workers() == 0;
        state_ = std::make_shared<State>(n, body, arg, caller_only);
        if (!caller_only) {
            pool.enqueue_runners(state_, static_cast<int>(std::min<uint64_t>(
                                             n, static_cast<uint64_t>(pool.workers()))));
        }
    } catch (...) {
        give_back();
        throw;
    }
}

Run::~Run() {
    cancel();
    give_back();
}

void Run::cancel() { state_->close_and_drain(); }

bool Run::wait(uint64_t i, std::chrono::nanoseconds timeout) {
    State& s = *state_;
    if (s.done[i].load(std::memory_order_acquire)) return true;
    if (s.failed.load()) s.rethrow();
    if (s.caller_only) {
        s.run_one();
    } else {
        bool finished;
        {
            std::unique_lock lock(s.mu);
            finished = s.changed.wait_for(lock, timeout, [&] {
                return s.done[i].load(std::memory_order_acquire) || s.failed.load();
            });
        }
        // A whole timeout without the item: the workers are busy with long items, or fewer
        // of them run than were asked for; the caller takes one item.
        if (!finished) s.run_one();
    }
    if (s.failed.load()) s.rethrow();
    return s.done[i].load(std::memory_order_acquire);
}

void Run::finish_here() {
    State& s = *state_;
    while (s.run_one()) {
    }
    {
        std::unique_lock lock(s.mu);
        s.changed.wait(lock, [&] { return s.running.load() == 0; });
    }
    if (s.failed.load()) s.rethrow();
}

int size() {
    const int n = take_pool().size();
    give_back();
    return n;
}

void for_ranges(uint64_t n, RangeBody body, const void* state) {
    if (n < 2) {
        (void)size();  // the pool is made here for n = 0 too
        if (n == 1) body(state, 0, 1);
        return;
    }
    // A few blocks per thread, so that uneven items even out.
    struct Blocks {
        uint64_t n, count;
        RangeBody body;
        const void* state;
        uint64_t start(uint64_t b) const {
            return static_cast<uint64_t>((static_cast<unsigned __int128>(b) * n) / count);
        }
    };
    const Blocks blocks{n, std::min<uint64_t>(n, 16 * static_cast<uint64_t>(size())), body, state};
    Run run(
        blocks.count,
        [](const void* p, uint64_t b, uint64_t) {
            const auto& bl = *static_cast<const Blocks*>(p);
            bl.body(bl.state, bl.start(b), bl.start(b + 1));
        },
        &blocks);
    run.finish_here();
}

}  // namespace tervalo::pool
