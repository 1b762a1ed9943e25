#include "core/memory.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/system_files.hpp"

namespace tervalo::memory {
namespace {

using system_files::keyed_value;
using system_files::parse_u64;
using system_files::read_text;
using system_files::read_u64;

uint64_t headroom(uint64_t limit, uint64_t used) { return limit > used ? limit - used : 0; }

// Headroom under a resource limit, given what the process uses of it now (bytes).
uint64_t rlimit_headroom(int resource, uint64_t used) {
    rlimit lim{};
    if (getrlimit(resource, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return UNLIMITED;
    return headroom(lim.rlim_cur, used);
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
    uint64_t least = UNLIMITED;
    for (const auto& [dir, v2] : system_files::cgroup_levels(proc_cgroup, root, "memory")) {
        least = std::min(least, v2 ? group_headroom(dir, "/memory.max", "/memory.current",
                                                    "inactive_file")
                                   : group_headroom(dir, "/memory.limit_in_bytes",
                                                    "/memory.usage_in_bytes",
                                                    "total_inactive_file"));
    }
    return least;
}

namespace {

// What the system lets the process get, promises not counted.
uint64_t system_available() {
    const Usage usage = process_usage();
    return std::min({meminfo_available("/proc/meminfo"),
                     rlimit_headroom(RLIMIT_AS, usage.virtual_bytes),
                     rlimit_headroom(RLIMIT_DATA, usage.data_bytes),
                     cgroup_headroom("/proc/self/cgroup", "/sys/fs/cgroup")});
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

// The rule itself, on what was read: a size beyond counting never fits, one below
// `unchecked_below` always.
bool rule_fits(uint64_t bytes, uint64_t available, uint64_t unchecked_below = UNCHECKED_BELOW) {
    return bytes != UNLIMITED && (bytes < unchecked_below || bytes <= available);
}

}  // namespace

Granted claim(uint64_t bytes) {
    if (bytes != UNLIMITED && bytes < UNCHECKED_BELOW) return Granted{};
    return claim_checked(bytes);
}

Granted claim_checked(uint64_t bytes) {
    Granted g;
    const auto refuse = [&](uint64_t available) {
        g.refused_ = true;
        g.refusal_ = Refusal{bytes, available};
        return std::move(g);
    };
    // A size beyond counting needs no reading of the system to be refused.
    if (bytes == UNLIMITED) return refuse(0);
    const uint64_t system = system_available();
    uint64_t promised_now = promised.load(std::memory_order_acquire);
    while (true) {
        const uint64_t available = less_promised(system, promised_now);
        if (!rule_fits(bytes, available, 0)) return refuse(available);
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
    return rlimit_headroom(RLIMIT_AS, process_usage().virtual_bytes);
}

}  // namespace tervalo::memory
