#include "core/memory.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/system_files.hpp"

namespace tervalo::memory {
namespace {

using system_files::keyed_value;
using system_files::parse_u64;
using system_files::read_text;
using system_files::read_u64;

uint64_t headroom(uint64_t limit, uint64_t used) { return limit > used ? limit - used : 0; }

// The allocator grows its heap by a request plus this much at once (the C library's default
// top pad), so a headroom under a limit smaller than that holds not even a small request.
constexpr uint64_t ALLOCATOR_STEP = uint64_t{128} << 10;

// A resource's soft limit in bytes; RLIM_INFINITY where there is none or it cannot be read.
uint64_t soft_limit(int resource) {
    rlimit lim{};
    return getrlimit(resource, &lim) == 0 ? lim.rlim_cur : RLIM_INFINITY;
}

// Headroom under a resource limit, given what the process uses of it now (bytes): what the
// allocator can still take of it.
uint64_t rlimit_headroom(uint64_t limit, uint64_t used) {
    if (limit == RLIM_INFINITY) return UNLIMITED;
    return headroom(limit, plus(used, ALLOCATOR_STEP));
}

// The process's virtual size and its data (+stack) size, in bytes, from /proc/self/statm.
struct Usage {
    uint64_t virtual_bytes = 0;
    uint64_t data_bytes = 0;
};

Usage process_usage() {
    // "size resident shared text lib data dt", in pages
    const std::string statm = read_text("/proc/self/statm");
    std::string_view rest = statm;
    uint64_t fields[6] = {};
    for (uint64_t& field : fields) {
        const auto end = rest.find(' ');
        const auto value = parse_u64(rest.substr(0, end));
        if (!value || end == std::string_view::npos) return {};
        field = *value;
        rest.remove_prefix(end + 1);
    }
    const uint64_t size = fields[0], data = fields[5];
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return {times(size, page), times(data, page)};
}

// The sum of every live Claim's held bytes.
std::atomic<uint64_t> promised{0};

constexpr uint64_t NO_LIMIT_ABOVE = uint64_t{1} << 62;

// Headroom under one group's limit; UNLIMITED when it has none.
uint64_t group_headroom(const std::string& dir, const char* limit_file, const char* usage_file,
                        std::string_view inactive_key) {
    const auto limit = read_u64(dir + limit_file);
    // v1 writes "no limit" as a number near 2^63; usage is read only under a real limit.
    if (!limit || *limit >= NO_LIMIT_ABOVE) return UNLIMITED;
    const uint64_t usage = read_u64(dir + usage_file).value_or(0);
    const uint64_t inactive =
        keyed_value(read_text(dir + "/memory.stat"), inactive_key, 1).value_or(0);
    return headroom(*limit, usage - std::min(usage, inactive));
}

uint64_t levels_headroom(const std::vector<system_files::CgroupLevel>& levels) {
    uint64_t least = UNLIMITED;
    for (const auto& [dir, v2] : levels) {
        least = std::min(
            least, v2 ? group_headroom(dir, "/memory.max", "/memory.current", "inactive_file")
                      : group_headroom(dir, "/memory.limit_in_bytes", "/memory.usage_in_bytes",
                                       "total_inactive_file"));
    }
    return least;
}

}  // namespace

uint64_t meminfo_available(const char* meminfo_path) {
    const std::string text = read_text(meminfo_path);
    const auto field = [&](std::string_view key) { return keyed_value(text, key, 1024); };
    std::optional<uint64_t> memory = field("MemAvailable:");
    if (!memory) {
        const auto free = field("MemFree:");
        if (!free) return UNLIMITED;
        memory = plus(plus(*free, field("Cached:").value_or(0)),
                      field("SReclaimable:").value_or(0));
    }
    return plus(*memory, field("SwapFree:").value_or(0));
}

uint64_t cgroup_headroom(const char* proc_cgroup, const char* root) {
    return levels_headroom(system_files::cgroup_levels(proc_cgroup, root, "memory"));
}

namespace {

// Held by whoever writes the last reading or the cgroup levels, and across a fork, so that the
// child finds neither half written.
std::mutex writing;

// The memory cgroup levels of this process, found once (and again in a forked child).
std::shared_ptr<const std::vector<system_files::CgroupLevel>> levels;

std::shared_ptr<const std::vector<system_files::CgroupLevel>> memory_levels() {
    {
        const std::lock_guard lock(writing);
        if (levels) return levels;
    }
    auto found = std::make_shared<const std::vector<system_files::CgroupLevel>>(
        system_files::cgroup_levels("/proc/self/cgroup", "/sys/fs/cgroup", "memory"));
    const std::lock_guard lock(writing);
    if (!levels) levels = std::move(found);
    return levels;
}

// Every byte ever promised, process-wide. Less `promised`, it is what had been given back when
// a reading began, so a claim on that reading knows what may have been made since; the sums wrap
// and only their differences count.
std::atomic<uint64_t> granted{0};

std::atomic<uint64_t> reading_count{0};

std::atomic<bool> limits_reported{false};

// When a change to the limits was last reported (CLOCK, see below), and how long claims ask the
// limits again after one.
std::atomic<uint64_t> limits_changed_at{0};
constexpr uint64_t LIMITS_SETTLE_NS = 1'000'000'000;

// Raised to forget the last reading: by forget_reading(), and in a forked child, which must not
// trust what its parent read.
std::atomic<uint64_t> epoch{1};

// Physical memory is used up no faster than this, by this process and every other together: the
// kernel zeroes each page before it hands it out, and a machine fills pages at a few tens of
// GiB/s at most. So a reading of what is available still guarantees that much less this rate
// times its age (64 GiB/s, in bytes per nanosecond rounded up).
constexpr uint64_t FILL_BYTES_PER_NS = ((uint64_t{64} << 30) + 999'999'999) / 1'000'000'000;

// The coarse clock: a third of the precise one's cost, and a reading's age is taken as at
// most its tick longer than it shows.
constexpr clockid_t CLOCK = CLOCK_MONOTONIC_COARSE;

uint64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(t.tv_nsec);
}

uint64_t clock_tick_ns() {
    static const uint64_t tick = [] {
        timespec t{};
        if (clock_getres(CLOCK, &t) != 0) return uint64_t{1'000'000'000};
        return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(t.tv_nsec);
    }();
    return tick;
}

// One reading of the system.
struct Figures {
    // Available memory plus free swap, and the cgroup headroom: memory shared with other
    // processes, which falls at most at FILL_BYTES_PER_NS.
    uint64_t physical = UNLIMITED;
    // The headroom under RLIMIT_AS and RLIMIT_DATA, and those limits as read.
    uint64_t limits = UNLIMITED;
    uint64_t as_limit = RLIM_INFINITY;
    uint64_t data_limit = RLIM_INFINITY;
    // When the reading began (CLOCK), what had been given back by then (granted less
    // promised), and the epoch it was read in.
    uint64_t at_ns = 0;
    uint64_t given_back = 0;
    uint64_t epoch = 0;

    uint64_t system() const { return std::min(physical, limits); }
};

// The last reading, under a sequence lock so that a claim reads it without writing anything:
// the sequence is odd while it is written.
struct alignas(64) LastReading {
    std::atomic<uint64_t> sequence{0};
    std::atomic<uint64_t> physical{UNLIMITED}, limits{UNLIMITED}, as_limit{RLIM_INFINITY},
        data_limit{RLIM_INFINITY}, at_ns{0}, given_back{0}, epoch{0};
} last;

std::optional<Figures> last_figures() {
    constexpr auto relaxed = std::memory_order_relaxed;
    const uint64_t sequence = last.sequence.load(std::memory_order_acquire);
    if (sequence % 2 != 0) return std::nullopt;
    Figures f;
    f.physical = last.physical.load(relaxed);
    f.limits = last.limits.load(relaxed);
    f.as_limit = last.as_limit.load(relaxed);
    f.data_limit = last.data_limit.load(relaxed);
    f.at_ns = last.at_ns.load(relaxed);
    f.given_back = last.given_back.load(relaxed);
    f.epoch = last.epoch.load(relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (last.sequence.load(relaxed) != sequence) return std::nullopt;
    if (f.epoch != epoch.load(std::memory_order_acquire)) return std::nullopt;
    return f;
}

// Keeps `f` as the last reading, unless a later one is kept already.
void keep(const Figures& f) {
    constexpr auto relaxed = std::memory_order_relaxed;
    const std::lock_guard lock(writing);
    if (std::pair(last.epoch.load(relaxed), last.at_ns.load(relaxed)) >
        std::pair(f.epoch, f.at_ns)) {
        return;
    }
    const uint64_t sequence = last.sequence.load(relaxed);
    last.sequence.store(sequence + 1, relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    last.physical.store(f.physical, relaxed);
    last.limits.store(f.limits, relaxed);
    last.as_limit.store(f.as_limit, relaxed);
    last.data_limit.store(f.data_limit, relaxed);
    last.at_ns.store(f.at_ns, relaxed);
    last.given_back.store(f.given_back, relaxed);
    last.epoch.store(f.epoch, relaxed);
    last.sequence.store(sequence + 2, std::memory_order_release);
}

void before_fork() { writing.lock(); }
void after_fork_in_parent() { writing.unlock(); }
void after_fork_in_child() {
    epoch.fetch_add(1, std::memory_order_acq_rel);
    levels.reset();
    writing.unlock();
}
[[maybe_unused]] const bool fork_handled =
    pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0;

// Reads the system now, and keeps the reading for the claims that may rest on it.
Figures read_system() {
    Figures f;
    f.epoch = epoch.load(std::memory_order_acquire);
    f.at_ns = now_ns();
    // Granted first: a claim between the two loads counts as not given back, never the reverse.
    const uint64_t granted_then = granted.load(std::memory_order_acquire);
    f.given_back = granted_then - promised.load(std::memory_order_acquire);
    reading_count.fetch_add(1, std::memory_order_relaxed);
    f.as_limit = soft_limit(RLIMIT_AS);
    f.data_limit = soft_limit(RLIMIT_DATA);
    // The process's own sizes matter only under a limit.
    if (f.as_limit != RLIM_INFINITY || f.data_limit != RLIM_INFINITY) {
        const Usage usage = process_usage();
        f.limits = std::min(rlimit_headroom(f.as_limit, usage.virtual_bytes),
                            rlimit_headroom(f.data_limit, usage.data_bytes));
    }
    f.physical = std::min(meminfo_available("/proc/meminfo"), levels_headroom(*memory_levels()));
    keep(f);
    return f;
}

uint64_t less_promised(uint64_t system, uint64_t promised_now) {
    return system == UNLIMITED ? UNLIMITED : headroom(system, promised_now);
}

}  // namespace

uint64_t available_bytes() {
    return less_promised(read_system().system(), promised.load(std::memory_order_acquire));
}

uint64_t readings() { return reading_count.load(std::memory_order_relaxed); }

void forget_reading() { epoch.fetch_add(1, std::memory_order_acq_rel); }

void limit_changes_reported() { limits_reported.store(true, std::memory_order_release); }

void limits_changing() {
    limits_changed_at.store(now_ns(), std::memory_order_release);
    forget_reading();
}

uint64_t promised_bytes() { return promised.load(std::memory_order_acquire); }

Claim& Claim::operator=(Claim&& other) noexcept {
    if (this != &other) {
        made(held_);
        held_ = std::exchange(other.held_, 0);
    }
    return *this;
}

void Claim::made(uint64_t bytes) noexcept {
    const uint64_t given = std::min(bytes, held_);
    if (given == 0) return;
    held_ -= given;
    promised.fetch_sub(given, std::memory_order_acq_rel);
}

Claim Claim::split(uint64_t bytes) noexcept {
    Claim part;
    part.held_ = std::min(bytes, held_);
    held_ -= part.held_;
    return part;
}

namespace {

// The rule itself, on what was read: a size beyond counting never fits, a small one always
// unless it is checked.
bool rule_fits(uint64_t bytes, uint64_t available, Small small = Small::unchecked) {
    if (bytes == UNLIMITED) return false;
    return (small == Small::unchecked && bytes < UNCHECKED_BELOW) || bytes <= available;
}

// Whether the limits as last read still hold at `now`: every change to them is reported, and
// none was reported within the last LIMITS_SETTLE_NS.
bool limits_as_read(uint64_t now) {
    if (!limits_reported.load(std::memory_order_acquire)) return false;
    const uint64_t changed_at = limits_changed_at.load(std::memory_order_acquire);
    return now >= changed_at && now - changed_at >= LIMITS_SETTLE_NS;
}

// The bytes a claim holds when the last reading still covers them (0 where nothing limits), and
// nothing when the system must be read instead.
std::optional<uint64_t> promise_on_last_reading(uint64_t bytes, Reading reading) {
    const uint64_t now = now_ns();
    // Under a finite limit every byte may count; an unlimited one that stayed so cannot.
    if (reading == Reading::limits && !limits_as_read(now) &&
        (soft_limit(RLIMIT_AS) != RLIM_INFINITY || soft_limit(RLIMIT_DATA) != RLIM_INFINITY)) {
        return std::nullopt;
    }
    const std::optional<Figures> f = last_figures();
    if (!f) return std::nullopt;
    if (reading == Reading::limits &&
        (f->as_limit != RLIM_INFINITY || f->data_limit != RLIM_INFINITY)) {
        return std::nullopt;
    }
    if (f->system() == UNLIMITED) return 0;
    if (bytes > f->limits) return std::nullopt;
    const uint64_t age = (now > f->at_ns ? now - f->at_ns : 0) + clock_tick_ns();
    const uint64_t physical =
        f->physical == UNLIMITED ? UNLIMITED : headroom(f->physical, times(age, FILL_BYTES_PER_NS));
    uint64_t promised_now = promised.load(std::memory_order_acquire);
    do {
        if (bytes > less_promised(physical, promised_now)) return std::nullopt;
    } while (!promised.compare_exchange_weak(promised_now, promised_now + bytes,
                                             std::memory_order_acq_rel));
    // What was promised when the reading began, and granted since, may be made by now and
    // unseen by the limits as read. Counted after the promise, so that a reading between the
    // two never takes these bytes for given back while they are still held.
    const uint64_t since = granted.fetch_add(bytes, std::memory_order_acq_rel) - f->given_back;
    if (f->limits != UNLIMITED && (since > f->limits || bytes > f->limits - since)) {
        // Given back as if made: they stay in `granted`, so no reading takes them for free.
        promised.fetch_sub(bytes, std::memory_order_acq_rel);
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

Granted claim(uint64_t bytes, Small small, Reading reading) {
    Granted g;
    const auto refuse = [&](uint64_t available) {
        g.refused_ = true;
        g.refusal_ = Refusal{bytes, available};
        return std::move(g);
    };
    // A size beyond counting needs no reading of the system to be refused.
    if (bytes == UNLIMITED) return refuse(0);
    if (small == Small::unchecked && bytes < UNCHECKED_BELOW) return g;
    if (reading != Reading::fresh) {
        if (const std::optional<uint64_t> held = promise_on_last_reading(bytes, reading)) {
            g.claim_.held_ = *held;
            return g;
        }
    }
    const uint64_t system = read_system().system();
    uint64_t promised_now = promised.load(std::memory_order_acquire);
    while (true) {
        const uint64_t available = less_promised(system, promised_now);
        if (!rule_fits(bytes, available, small)) return refuse(available);
        // Where nothing can be read nothing is limited, and a promise would change nothing.
        if (system == UNLIMITED) return g;
        // Within what was read, so the sum stays below UNLIMITED.
        if (promised.compare_exchange_weak(promised_now, promised_now + bytes,
                                           std::memory_order_acq_rel)) {
            // After the promise, as on the last reading (promise_on_last_reading()).
            granted.fetch_add(bytes, std::memory_order_acq_rel);
            g.claim_.held_ = bytes;
            return g;
        }
    }
}

Room room_for(uint64_t bytes, const Claim& held) {
    if (bytes == UNLIMITED) return {};
    const uint64_t available = plus(available_bytes(), held.held());
    return {rule_fits(bytes, available), available};
}

uint64_t address_space_headroom() {
    const uint64_t limit = soft_limit(RLIMIT_AS);
    return limit == RLIM_INFINITY ? UNLIMITED
                                  : rlimit_headroom(limit, process_usage().virtual_bytes);
}

}  // namespace tervalo::memory
