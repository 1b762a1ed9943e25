#include "core/memory.hpp"

#include <pthread.h>
#include <sys/resource.h>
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

// Held by whoever sets the cgroup levels, and across a fork, so that the child never finds them
// half set.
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

void before_fork() { writing.lock(); }
void after_fork_in_parent() { writing.unlock(); }
void after_fork_in_child() {
    levels.reset();
    writing.unlock();
}
[[maybe_unused]] const bool fork_handled =
    pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0;

// What the system lets the process get, promises not counted.
uint64_t system_available() {
    const uint64_t as_limit = soft_limit(RLIMIT_AS);
    const uint64_t data_limit = soft_limit(RLIMIT_DATA);
    uint64_t limits = UNLIMITED;
    // The process's own sizes matter only under a limit.
    if (as_limit != RLIM_INFINITY || data_limit != RLIM_INFINITY) {
        const Usage usage = process_usage();
        limits = std::min(rlimit_headroom(as_limit, usage.virtual_bytes),
                          rlimit_headroom(data_limit, usage.data_bytes));
    }
    return std::min({meminfo_available("/proc/meminfo"), limits,
                     levels_headroom(*memory_levels())});
}

uint64_t less_promised(uint64_t system, uint64_t promised_now) {
    return system == UNLIMITED ? UNLIMITED : headroom(system, promised_now);
}

}  // namespace

uint64_t available_bytes() {
    return less_promised(system_available(), promised.load(std::memory_order_acquire));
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

}  // namespace

Granted claim(uint64_t bytes, Small small) {
    Granted g;
    const auto refuse = [&](uint64_t available) {
        g.refused_ = true;
        g.refusal_ = Refusal{bytes, available};
        return std::move(g);
    };
    // A size beyond counting needs no reading of the system to be refused.
    if (bytes == UNLIMITED) return refuse(0);
    if (small == Small::unchecked && bytes < UNCHECKED_BELOW) return g;
    const uint64_t system = system_available();
    uint64_t promised_now = promised.load(std::memory_order_acquire);
    while (true) {
        const uint64_t available = less_promised(system, promised_now);
        if (!rule_fits(bytes, available, small)) return refuse(available);
        // Where nothing can be read nothing is limited, and a promise would change nothing.
        if (system == UNLIMITED) return g;
        // Within what was read, so the sum stays below UNLIMITED.
        if (promised.compare_exchange_weak(promised_now, promised_now + bytes,
                                           std::memory_order_acq_rel)) {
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
