// What the pool plans its helpers from: the limits the process can see on memory, address
// space and tasks (threads and processes), and the share of them it takes.
//
// The pool takes at most half of each headroom it finds, so the program around it can still
// start its own threads and make its own data after the first sweep. A limit that cannot be
// read limits nothing here: where the system refuses a helper anyway, the pool gives back half
// of those it started (pool.cpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

namespace tervalo::pool {

// How much more of each limit the process can have; memory::UNLIMITED where nothing limits it.
struct Headroom {
    uint64_t address_space_bytes;  // under RLIMIT_AS
    uint64_t memory_bytes;         // memory::available_bytes()
    uint64_t tasks;                // threads or processes, under RLIMIT_NPROC and pids cgroups
};

// What a helper takes before it runs anything: its stack, the malloc arena its first
// allocation reserves, and its thread-local data. The C library ends the process when it cannot
// allocate a thread's thread-local data, so helpers are started only while the memory the
// process can get holds them and still leaves some for the work. The stack and the arena are
// mostly reserved address space: in full they count only against an address-space limit, while
// memory (a container's limit, the machine's) pays for the pages used.
inline constexpr uint64_t HELPER_STACK_BYTES = uint64_t{4} << 20;
inline constexpr uint64_t HELPER_ARENA_BYTES = uint64_t{64} << 20;
inline constexpr uint64_t HELPER_MAPPED_BYTES =
    HELPER_STACK_BYTES + HELPER_ARENA_BYTES + (uint64_t{4} << 20);
inline constexpr uint64_t HELPER_USED_BYTES = HELPER_STACK_BYTES + (uint64_t{4} << 20);
// Memory left for the work itself before the pool takes its half.
inline constexpr uint64_t LEFT_FOR_WORK_BYTES = uint64_t{64} << 20;

// How many of `wanted` helpers the pool starts under `room`: as many as half of each headroom
// holds.
int planned_helpers(int wanted, const Headroom& room);

// The headroom under the thread limits of this process, read now.
Headroom read_headroom();

// The readers behind read_headroom().tasks.
//
// Tasks of real user `uid` alive now, by the Threads line of every <proc>/<pid>/status whose
// Uid line names that user first; `own_tasks` (this process's, which is among them) when that
// is more, since a process that cannot be read is unknown, not absent.
uint64_t user_tasks(const char* proc, uid_t uid, uint64_t own_tasks);

// Whether a /proc/<pid>/uid_map text maps every user id to itself, as only the initial user
// namespace does; false for an empty or unreadable map.
bool whole_identity_map(std::string_view uid_map);

// Headroom under a task limit of `limit` (memory::UNLIMITED for none) with `used` tasks.
uint64_t task_headroom(uint64_t limit, uint64_t used);

// The least headroom under the pids.max of the groups listed in `proc_cgroup` and all their
// ancestors (v2 at root, v1's pids controller at root/pids), by pids.current. A level whose
// limit is "max" or missing limits nothing; one whose count cannot be read allows its limit.
uint64_t pids_headroom(const char* proc_cgroup, const char* root);

}  // namespace tervalo::pool
