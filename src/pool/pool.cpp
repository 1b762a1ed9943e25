#include "pool/pool.hpp"

#include <charconv>
#include <cstdlib>
#include <memory>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

namespace tervalo::pool {

std::optional<int> size_from_environment(std::string_view value) {
    if (value.empty() || value.front() < '0' || value.front() > '9') return std::nullopt;
    int n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc{} || end != value.data() + value.size() || n <= 0) return std::nullopt;
    return n;
}

namespace {

class Pool {
public:
    explicit Pool(int threads) : threads_(threads), arena_(threads) {
        // The scheduler's default cap on worker threads is the processor count; a larger size
        // asked for by the environment needs the cap raised, or the extra slots stay empty.
        if (threads > tbb::info::default_concurrency()) {
            cap_ = std::make_unique<tbb::global_control>(
                tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
        }
        arena_.initialize();
    }

    int threads() const { return threads_; }

    void run(uint64_t n, RangeBody body, const void* state) {
        arena_.execute([&] {
            tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n),
                              [&](const tbb::blocked_range<uint64_t>& r) {
                                  body(state, r.begin(), r.end());
                              });
        });
    }

private:
    int threads_;
    std::unique_ptr<tbb::global_control> cap_;  // before the arena: it must outlive it
    tbb::task_arena arena_;
};

int configured_size() {
    const char* env = std::getenv("TERVALO_NUM_THREADS");
    if (env != nullptr) {
        if (const auto n = size_from_environment(env)) return *n;
    }
    return tbb::info::default_concurrency();
}

Pool& the_pool() {
    static Pool pool(configured_size());
    return pool;
}

}  // namespace

int size() { return the_pool().threads(); }

void for_ranges(uint64_t n, RangeBody body, const void* state) {
    Pool& pool = the_pool();
    if (n < 2) {
        if (n == 1) body(state, 0, 1);
        return;
    }
    pool.run(n, body, state);
}

}  // namespace tervalo::pool
