#include "core/memory.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace tervalo::memory {
namespace {

std::optional<uint64_t> parse_u64(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<uint64_t> read_u64(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    if (!in || !std::getline(in, text)) return std::nullopt;
    return parse_u64(text);  // "max" (no cgroup v2 limit) is not a number: nothing
}

uint64_t headroom(uint64_t limit, uint64_t used) { return limit > used ? limit - used : 0; }

// MemAvailable (reclaimable cache included) plus SwapFree, in bytes.
uint64_t system_available() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t kb = 0;
    uint64_t total = 0;
    bool seen = false;
    while (in >> key >> kb) {
        if (key == "MemAvailable:" || key == "SwapFree:") {
            total = plus(total, times(kb, 1024));
            seen = true;
        }
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return seen ? total : UNLIMITED;
}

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
    std::ifstream in("/proc/self/statm");
    uint64_t size = 0, resident = 0, shared = 0, text = 0, lib = 0, data = 0;
    if (!(in >> size >> resident >> shared >> text >> lib >> data)) return {};
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return {times(size, page), times(data, page)};
}

// The least headroom under the memory limits of the process's cgroup and of its ancestors,
// for cgroup v2 (memory.max) and v1 (memory.limit_in_bytes).
uint64_t cgroup_headroom() {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    uint64_t least = UNLIMITED;
    while (std::getline(in, line)) {
        // "hierarchy:controllers:path"
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        std::string root, limit_file, usage_file;
        if (controllers.empty()) {
            root = "/sys/fs/cgroup";
            limit_file = "/memory.max";
            usage_file = "/memory.current";
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            root = "/sys/fs/cgroup/memory";
            limit_file = "/memory.limit_in_bytes";
            usage_file = "/memory.usage_in_bytes";
        } else {
            continue;
        }
        // Walk from the process's group up to the root: every level's limit applies.
        while (true) {
            const std::string dir = root + (path == "/" ? "" : path);
            if (const auto limit = read_u64(dir + limit_file)) {
                least = std::min(least, headroom(*limit, read_u64(dir + usage_file).value_or(0)));
            }
            if (path.empty() || path == "/") break;
            const auto slash = path.find_last_of('/');
            path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
        }
    }
    return least;
}

}  // namespace

uint64_t available_bytes() {
    const Usage usage = process_usage();
    return std::min({system_available(), rlimit_headroom(RLIMIT_AS, usage.virtual_bytes),
                     rlimit_headroom(RLIMIT_DATA, usage.data_bytes), cgroup_headroom()});
}

bool fits(uint64_t bytes) { return bytes < UNCHECKED_BELOW || bytes <= available_bytes(); }

}  // namespace tervalo::memory
