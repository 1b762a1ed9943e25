/*
 * Checks how the helper pool sizes itself from the headroom left in address space, memory and
 * tasks, and the Linux readers that measure that headroom: the user-namespace identity map,
 * per-user thread counts in a proc tree, and cgroup pids limits. The readers take their root paths
 * as arguments, so each test builds a fake tree with FileTree and points them at it.
 * planned_helpers takes the smallest count that any headroom allows, each headroom being halved
 * first.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/memory.hpp"
#include "file_tree.hpp"
#include "pool/limits.hpp"

namespace tervalo {
namespace {

using memory::UNLIMITED;
using pool::Headroom;

constexpr uint64_t MiB = uint64_t{1} << 20;

TEST(PoolPlan, TakesAtMostHalfOfEachHeadroom) {
    const uint64_t helper_space = pool::HELPER_MAPPED_BYTES;
    const uint64_t helper_memory = pool::HELPER_USED_BYTES;
    const uint64_t work = pool::LEFT_FOR_WORK_BYTES;
    struct Case {
        int wanted;
        // Holds address-space bytes, memory bytes and tasks, in that order.
        Headroom room;
        int planned;
    };
    // Each helper needs twice its share of the bytes beyond those kept for work: work +
    // 2·3·helper_space allows 3, and one byte less allows 2. A negative wanted count plans none.
    const Case cases[] = {
        {7, {UNLIMITED, UNLIMITED, UNLIMITED}, 7},
        {-1, {UNLIMITED, UNLIMITED, UNLIMITED}, 0},
        // 11 tasks left (12 allowed, the caller's own thread running): 5 for the pool.
        {7, {UNLIMITED, UNLIMITED, 11}, 5},
        {7, {UNLIMITED, UNLIMITED, 1}, 0},
        {7, {UNLIMITED, UNLIMITED, 0}, 0},
        {31, {work + 2 * 3 * helper_space, UNLIMITED, UNLIMITED}, 3},
        {31, {work + 2 * 3 * helper_space - 1, UNLIMITED, UNLIMITED}, 2},
        {31, {work, UNLIMITED, UNLIMITED}, 0},
        {31, {UNLIMITED, work + 2 * 4 * helper_memory, UNLIMITED}, 4},
        {31, {UNLIMITED, 10 * MiB, UNLIMITED}, 0},
        // The tightest limit rules.
        {31, {work + 2 * 6 * helper_space, work + 2 * 5 * helper_memory, 8}, 4},
    };
    // In the last case address space allows 6, memory 5 and tasks 4, so 4 are planned.
    for (const Case& c : cases) {
        EXPECT_EQ(pool::planned_helpers(c.wanted, c.room), c.planned)
            << c.wanted << " wanted, " << c.room.address_space_bytes << " B address space, "
            << c.room.memory_bytes << " B memory, " << c.room.tasks << " tasks";
    }
}

TEST(PoolPlan, TaskHeadroomNeverWrapsBelowZero) {
    // A current count above the limit gives 0 rather than wrapping the unsigned difference; an
    // unlimited limit stays unlimited.
    EXPECT_EQ(pool::task_headroom(12, 1), 11u);
    EXPECT_EQ(pool::task_headroom(12, 12), 0u);
    EXPECT_EQ(pool::task_headroom(12, 40), 0u);
    EXPECT_EQ(pool::task_headroom(UNLIMITED, 40), UNLIMITED);
}

TEST(UserNamespace, OnlyAWholeIdentityMapIsTheInitialNamespace) {
    // Only a single line mapping 0 to 0 over a count of 4294967295 qualifies. Spacing and the
    // trailing newline do not matter, but an extra line, a split line or an empty read fail.
    EXPECT_TRUE(pool::whole_identity_map("         0          0 4294967295\n"));
    EXPECT_TRUE(pool::whole_identity_map("0 0 4294967295"));
    for (const char* map : {
             "         0     100000      65536\n",  // a rootless container's root
             "         0          0          1\n",  // root alone, mapped to itself
             "0 0 4294967294\n",
             "0 0 4294967295\n1 1 1\n",
             "0 0\n4294967295\n",
             "",  // unreadable
         }) {
        EXPECT_FALSE(pool::whole_identity_map(map)) << map;
    }
}

// Builds a status text with the real and effective uids on the Uid line and an optional Threads
// line, among lines that the reader must skip.
std::string status(uint64_t real_uid, uint64_t effective_uid, const std::string& threads) {
    return "Name:\tx\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t" + std::to_string(real_uid) +
           "\t" + std::to_string(effective_uid) + "\t0\t0\nGid:\t0\t0\t0\t0\n" + threads +
           "SigQ:\t0/1\n";
}

// Entries match on the real uid only. For 1000 that is 3 + 2 + 1 = 6: the entry with no Threads
// line counts as one, while the entry with no status file, self and meminfo are skipped.
TEST(UserTasks, CountsEveryThreadOfTheRealUserItCanRead) {
    FileTree t;
    t.write("proc/10/status", status(1000, 1000, "Threads:\t3\n"));
    t.write("proc/11/status", status(1000, 0, "Threads:\t2\n"));  // set-uid: still the user's
    t.write("proc/12/status", status(0, 1000, "Threads:\t50\n"));  // another user's
    t.write("proc/13/status", status(1000, 1000, ""));  // no Threads line: one task at least
    t.write("proc/14/stat", "hidden\n");                 // a process whose status is hidden
    t.write("proc/self/status", status(1000, 1000, "Threads:\t3\n"));  // not a process entry
    t.write("proc/meminfo", "MemFree: 1 kB\n");
    const std::string proc = t.path("proc");
    // The last argument is a floor on the count, so with nothing matching, or no proc directory at
    // all, the result is 4.
    EXPECT_EQ(pool::user_tasks(proc.c_str(), 1000, 1), 6u);
    EXPECT_EQ(pool::user_tasks(proc.c_str(), 0, 1), 50u);
    // This process is among them however little of the others can be read.
    EXPECT_EQ(pool::user_tasks(proc.c_str(), 2000, 4), 4u);
    EXPECT_EQ(pool::user_tasks(t.path("none").c_str(), 1000, 4), 4u);
}

TEST(PidsHeadroom, EveryLevelLimitsAndUnlimitedOrMissingLevelsDoNot) {
    FileTree t;
    t.write("self-cgroup", "0::/outer/inner\n");
    t.write("cgroup/outer/inner/pids.max", "max\n");
    t.write("cgroup/outer/inner/pids.current", "7\n");
    t.write("cgroup/outer/pids.max", "100\n");
    t.write("cgroup/outer/pids.current", "90\n");
    const auto read = [&] {
        return pool::pids_headroom(t.path("self-cgroup").c_str(), t.path("cgroup").c_str());
    };
    // Each level of the cgroup path is read and the smallest headroom wins: inner is unlimited,
    // and outer leaves 100 − 90 = 10.
    EXPECT_EQ(read(), 10u);
    t.write("cgroup/outer/inner/pids.max", "9\n");
    // inner now leaves 9 − 7 = 2, below outer's 10.
    EXPECT_EQ(read(), 2u);
    t.write("cgroup/outer/inner/pids.current", "12\n");  // moved in above its limit
    EXPECT_EQ(read(), 0u);
    // A count that cannot be read allows no more than the limit.
    std::filesystem::remove(t.path("cgroup/outer/inner/pids.current"));
    EXPECT_EQ(read(), 9u);
    t.write("cgroup/outer/inner/pids.max", "max\n");
    t.write("cgroup/outer/pids.max", "max\n");
    // With every level at max, the headroom is unlimited.
    EXPECT_EQ(read(), UNLIMITED);

    // Version 1: the pids controller's own hierarchy; other controllers are not read.
    t.write("self-cgroup", "5:cpu,cpuacct:/outer\n4:pids:/job\n");
    t.write("cgroup/pids/job/pids.max", "64\n");
    t.write("cgroup/pids/job/pids.current", "60\n");
    t.write("cgroup/cpu,cpuacct/outer/pids.max", "1\n");
    // Only the pids line's path is read, under cgroup/pids, giving 64 − 60 = 4; the limit of 1
    // under cpu,cpuacct plays no part.
    EXPECT_EQ(read(), 4u);

    // Without a readable cgroup file there is no limit.
    EXPECT_EQ(pool::pids_headroom(t.path("none").c_str(), t.path("cgroup").c_str()), UNLIMITED);
}

}  // namespace
}  // namespace tervalo
