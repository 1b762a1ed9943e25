#include "pool/limits.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>

#include "core/memory.hpp"
#include "core/system_files.hpp"

namespace tervalo::pool {

namespace {

using memory::UNLIMITED;

// How many helpers of `each` bytes `available` holds, after what the work needs.
uint64_t helpers_held(uint64_t available, uint64_t each) {
    if (available == UNLIMITED) return UNLIMITED;
    return available <= LEFT_FOR_WORK_BYTES ? 0 : (available - LEFT_FOR_WORK_BYTES) / 2 / each;
}

uint64_t tasks_held(uint64_t headroom) {
    return headroom == UNLIMITED ? UNLIMITED : headroom / 2;
}

// Tasks of the process whose status text this is; nothing where it says none.
std::optional<uint64_t> status_tasks(const std::string& status) {
    return system_files::keyed_value(status, "Threads:", 1);
}

// The real user a status text names first on its Uid line.
std::optional<uint64_t> status_real_uid(const std::string& status) {
    const auto uids = system_files::keyed_text(status, "Uid:");
    if (!uids) return std::nullopt;
    return system_files::parse_u64(uids->substr(0, uids->find_first_of(" \t")));
}

// The limit RLIMIT_NPROC sets on this process's user. The kernel exempts root of the initial
// user namespace only: root of any other (a rootless container's) is held to it like any user,
// and so is root whose namespace cannot be told.
uint64_t nproc_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NPROC, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return UNLIMITED;
    if (getuid() == 0 &&
        whole_identity_map(system_files::read_text("/proc/self/uid_map"))) {
        return UNLIMITED;
    }
    return lim.rlim_cur;
}

}  // namespace

int planned_helpers(int wanted, const Headroom& room) {
    return static_cast<int>(std::min({static_cast<uint64_t>(std::max(wanted, 0)),
                                      helpers_held(room.address_space_bytes, HELPER_MAPPED_BYTES),
                                      helpers_held(room.memory_bytes, HELPER_USED_BYTES),
                                      tasks_held(room.tasks)}));
}

uint64_t user_tasks(const char* proc, uid_t uid, uint64_t own_tasks) {
    uint64_t tasks = 0;
    DIR* dir = opendir(proc);
    if (dir == nullptr) return own_tasks;
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (!system_files::parse_u64(name)) continue;
        // A process gone since the listing, or hidden from us, counts nothing.
        const std::string status =
            system_files::read_text(std::string(proc) + "/" + std::string(name) + "/status");
        if (status_real_uid(status) == uint64_t{uid}) {
            tasks = memory::plus(tasks, status_tasks(status).value_or(1));
        }
    }
    closedir(dir);
    return std::max(tasks, own_tasks);
}

bool whole_identity_map(std::string_view uid_map) {
    // One line, "inside outside count": 0 0 4294967295, every id of 32 bits.
    uint64_t fields[3] = {};
    for (uint64_t& field : fields) {
        const auto start = uid_map.find_first_not_of(" \t");
        if (start == std::string_view::npos) return false;
        uid_map.remove_prefix(start);
        const auto end = std::min(uid_map.find_first_of(" \t\n"), uid_map.size());
        const auto value = system_files::parse_u64(uid_map.substr(0, end));
        if (!value) return false;
        field = *value;
        uid_map.remove_prefix(end);
    }
    return fields[0] == 0 && fields[1] == 0 && fields[2] == uint64_t{UINT32_MAX} &&
           uid_map.find_first_not_of(" \t\n") == std::string_view::npos;
}

uint64_t task_headroom(uint64_t limit, uint64_t used) {
    if (limit == UNLIMITED) return UNLIMITED;
    return limit > used ? limit - used : 0;
}

uint64_t pids_headroom(const char* proc_cgroup, const char* root) {
    uint64_t least = UNLIMITED;
    for (const auto& level : system_files::cgroup_levels(proc_cgroup, root, "pids")) {
        const auto limit = system_files::read_u64(level.dir + "/pids.max");
        if (!limit) continue;
        const uint64_t used = system_files::read_u64(level.dir + "/pids.current").value_or(0);
        least = std::min(least, task_headroom(*limit, used));
    }
    return least;
}

Headroom read_headroom() {
    uint64_t tasks = pids_headroom("/proc/self/cgroup", "/sys/fs/cgroup");
    if (const uint64_t limit = nproc_limit(); limit != UNLIMITED) {
        const uint64_t own =
            status_tasks(system_files::read_text("/proc/self/status")).value_or(1);
        tasks = std::min(tasks, task_headroom(limit, user_tasks("/proc", getuid(), own)));
    }
    return {memory::address_space_headroom(), memory::available_bytes(), tasks};
}

}  // namespace tervalo::pool
