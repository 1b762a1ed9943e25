#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/memory.hpp"
#include "file_tree.hpp"
#include "core/stop.hpp"

namespace tervalo {
namespace {

TEST(MemoryBudget, ArithmeticSaturates) {
    EXPECT_EQ(memory::times(3, 8), 24u);
    EXPECT_EQ(memory::times(uint64_t{1} << 62, 8), memory::UNLIMITED);
    EXPECT_EQ(memory::times(memory::UNLIMITED, 0), 0u);
    EXPECT_EQ(memory::plus(memory::UNLIMITED - 1, 2), memory::UNLIMITED);
}

// A claim's verdict without a claim, and a held claim's room, follow one rule.
bool is_granted(uint64_t bytes) { return !memory::claim(bytes).refused(); }

TEST(MemoryBudget, SmallRequestsPassAndImpossibleOnesFail) {
    const memory::Claim none;
    for (const uint64_t bytes : {uint64_t{0}, memory::UNCHECKED_BELOW - 1}) {
        EXPECT_TRUE(is_granted(bytes));
        EXPECT_TRUE(memory::room_for(bytes, none).fits);
    }
    // An exbibyte: no machine holds it; and a size beyond counting.
    for (const uint64_t bytes : {uint64_t{1} << 60, memory::UNLIMITED}) {
        EXPECT_FALSE(is_granted(bytes));
        EXPECT_FALSE(memory::room_for(bytes, none).fits);
    }
    EXPECT_EQ(memory::room_for(memory::UNLIMITED, none).available, 0u);
}

// Holds the data limit at what the process uses now plus `room` until lifted, at the latest
// when it goes.
class DataLimit {
public:
    explicit DataLimit(uint64_t room) {
        if (getrlimit(RLIMIT_DATA, &saved_) != 0) return;
        std::ifstream statm("/proc/self/statm");
        uint64_t fields[6] = {};
        for (uint64_t& f : fields) statm >> f;
        rlimit tight = saved_;
        tight.rlim_cur = fields[5] * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + room;
        held_ = setrlimit(RLIMIT_DATA, &tight) == 0;
    }
    ~DataLimit() { lift(); }
    DataLimit(const DataLimit&) = delete;
    DataLimit& operator=(const DataLimit&) = delete;
    bool held() const { return held_; }
    void lift() {
        if (held_) held_ = setrlimit(RLIMIT_DATA, &saved_) != 0;
    }

private:
    rlimit saved_{};
    bool held_ = false;
};

// What a call holds is its own to use: under a limit, a size it holds fits it, while a
// second call asking as much is refused.
TEST(MemoryBudget, AHeldClaimIsRoomForItsHolder) {
    DataLimit limit(64u << 20);
    ASSERT_TRUE(limit.held());
    const uint64_t chunk = memory::available_bytes() / 4 * 3;
    memory::Claim held = memory::claim(chunk).take();
    const uint64_t held_bytes = held.held();
    const memory::Room room = memory::room_for(chunk, held);
    const bool second = is_granted(chunk);
    held = memory::Claim{};
    limit.lift();
    ASSERT_FALSE(limit.held());

    EXPECT_GE(chunk, memory::UNCHECKED_BELOW);
    EXPECT_EQ(held_bytes, chunk);
    EXPECT_TRUE(room.fits);
    EXPECT_GE(room.available, chunk);
    EXPECT_FALSE(second);
}

// Under a data limit the process has already reached, nothing more fits. Nothing is
// allocated while the limit holds: the checks are read after it is lifted.
TEST(MemoryBudget, FollowsTheDataLimit) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_DATA, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_DATA, &tight), 0);
    const uint64_t limited = memory::available_bytes();
    const bool large_fits = is_granted(uint64_t{64} << 20);
    const bool small_fits = is_granted(memory::UNCHECKED_BELOW - 1);
    // What the engine makes cannot be refused later, so even a few bytes are checked.
    memory::Granted checked = memory::claim(1, memory::Small::checked);
    ASSERT_EQ(setrlimit(RLIMIT_DATA, &saved), 0);

    EXPECT_EQ(limited, 0u);
    EXPECT_FALSE(large_fits);
    EXPECT_TRUE(small_fits);
    ASSERT_TRUE(checked.refused());
    EXPECT_EQ(checked.refusal().asked, 1u);
    EXPECT_EQ(checked.refusal().available, 0u);
    EXPECT_FALSE(memory::claim(0, memory::Small::checked).refused());
    EXPECT_GT(memory::available_bytes(), uint64_t{64} << 20);
    // Granted, a small checked claim is promised like any other.
    memory::Granted granted = memory::claim(4096, memory::Small::checked);
    ASSERT_FALSE(granted.refused());
    EXPECT_EQ(granted.take().held(), 4096u);
}

TEST(MemoryClaim, HeldUntilMadeOrDroppedHoweverTheCallEnds) {
    constexpr uint64_t BYTES = uint64_t{100} << 20;
    ASSERT_EQ(memory::promised_bytes(), 0u);
    {
        memory::Granted granted = memory::claim(BYTES);
        ASSERT_FALSE(granted.refused());
        memory::Claim claim = granted.take();
        EXPECT_EQ(memory::promised_bytes(), BYTES);
        claim.made(BYTES / 4);
        EXPECT_EQ(claim.held(), BYTES / 4 * 3);
        EXPECT_EQ(memory::promised_bytes(), BYTES / 4 * 3);
        memory::Claim moved = std::move(claim);
        claim.made(memory::UNLIMITED);  // the moved-from claim gives back nothing of the other's
        EXPECT_EQ(memory::promised_bytes(), BYTES / 4 * 3);
        moved.made(memory::UNLIMITED);  // at most what it holds
        EXPECT_EQ(memory::promised_bytes(), 0u);
        moved = memory::claim(BYTES).take();
        EXPECT_EQ(memory::promised_bytes(), BYTES);
        // A part split off stays promised after the claim it came from is dropped.
        memory::Claim part = moved.split(BYTES / 4);
        EXPECT_EQ(memory::promised_bytes(), BYTES);
        moved = memory::Claim{};
        EXPECT_EQ(memory::promised_bytes(), BYTES / 4);
        EXPECT_EQ(part.split(memory::UNLIMITED).held(), BYTES / 4);  // at most what it holds
        EXPECT_EQ(part.held(), 0u);
        EXPECT_EQ(memory::promised_bytes(), 0u);
    }
    EXPECT_EQ(memory::promised_bytes(), 0u);
    try {
        const memory::Claim claim = memory::claim(BYTES).take();
        throw std::runtime_error("the call failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(memory::promised_bytes(), 0u);

    // Small requests pass without holding; an impossible one is refused holding nothing and
    // says what it asked and what was available; one beyond counting is refused unread.
    memory::Granted small = memory::claim(memory::UNCHECKED_BELOW - 1);
    EXPECT_FALSE(small.refused());
    EXPECT_EQ(small.take().held(), 0u);
    memory::Granted huge = memory::claim(uint64_t{1} << 60);
    ASSERT_TRUE(huge.refused());
    EXPECT_EQ(huge.refusal().asked, uint64_t{1} << 60);
    EXPECT_LT(huge.refusal().available, uint64_t{1} << 60);
    EXPECT_EQ(huge.take().held(), 0u);
    memory::Granted uncounted = memory::claim(memory::UNLIMITED);
    ASSERT_TRUE(uncounted.refused());
    EXPECT_EQ(uncounted.refusal().asked, memory::UNLIMITED);
    EXPECT_EQ(uncounted.refusal().available, 0u);
    EXPECT_EQ(memory::promised_bytes(), 0u);
}

// Threads claiming at once under a data limit: exactly the claims that fit together are
// granted, and what they hold is not available to anyone else until they are dropped. A claim on
// the last reading counts the others granted since it as well as a fresh one does.
TEST(MemoryClaim, ConcurrentClaimsNeverPromiseMoreThanIsAvailable) {
    for (const memory::Reading reading : {memory::Reading::fresh, memory::Reading::recent}) {
        SCOPED_TRACE(reading == memory::Reading::fresh ? "fresh" : "recent");
        constexpr int THREADS = 8;
        std::barrier sync(THREADS + 1);
        std::atomic<int> granted{0};
        uint64_t chunk = 0;
        std::vector<std::thread> threads;
        for (int i = 0; i < THREADS; ++i) {
            threads.emplace_back([&] {
                (void)memory::available_bytes();  // the thread's allocator arena exists before
                sync.arrive_and_wait();           // the limit is set
                sync.arrive_and_wait();
                memory::Granted answer = memory::claim(chunk, memory::Small::unchecked, reading);
                if (!answer.refused()) ++granted;
                const memory::Claim claim = answer.take();
                sync.arrive_and_wait();  // held while the figures are read
                sync.arrive_and_wait();
            });
        }
        sync.arrive_and_wait();
        DataLimit limit(64u << 20);
        EXPECT_TRUE(limit.held());
        const uint64_t room = memory::available_bytes();
        chunk = room / 5 * 2;  // two fit, three do not
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        const uint64_t promised = memory::promised_bytes();
        const uint64_t left = memory::available_bytes();
        const bool third_fits = is_granted(chunk);
        sync.arrive_and_wait();
        for (std::thread& t : threads) t.join();
        limit.lift();
        ASSERT_FALSE(limit.held());

        EXPECT_GE(chunk, memory::UNCHECKED_BELOW);
        EXPECT_EQ(granted.load(), 2);
        EXPECT_EQ(promised, 2 * chunk);
        EXPECT_LT(left, room - 2 * chunk + (4u << 20));
        EXPECT_FALSE(third_fits);
        EXPECT_EQ(memory::promised_bytes(), 0u);
    }
}

constexpr uint64_t KB = 1024;

// What one checked claim read and got.
struct Answer {
    uint64_t readings = 0;
    bool refused = false;
    uint64_t available = 0;  // what the refusal said
    memory::Claim claim;
};

Answer claim_checked(uint64_t bytes, memory::Reading reading) {
    const uint64_t before = memory::readings();
    memory::Granted granted = memory::claim(bytes, memory::Small::checked, reading);
    Answer a{memory::readings() - before, granted.refused(), granted.refusal().available, {}};
    a.claim = granted.take();
    return a;
}

bool a_limit_is_set() {
    rlimit as{}, data{};
    return getrlimit(RLIMIT_AS, &as) != 0 || getrlimit(RLIMIT_DATA, &data) != 0 ||
           as.rlim_cur != RLIM_INFINITY || data.rlim_cur != RLIM_INFINITY;
}

// Far from every limit a claim rests on the last reading: a run of them reads the system once,
// and each is still promised and given back.
TEST(MemoryReading, FarFromEveryLimitClaimsReadNothing) {
    constexpr int CLAIMS = 1000;
    memory::forget_reading();
    std::vector<memory::Claim> held;
    held.reserve(CLAIMS);
    Answer first = claim_checked(2 * KB, memory::Reading::recent);
    held.push_back(std::move(first.claim));
    const uint64_t before = memory::readings();
    for (int i = 1; i < CLAIMS; ++i) {
        Answer a = claim_checked(2 * KB, memory::Reading::recent);
        ASSERT_FALSE(a.refused);
        held.push_back(std::move(a.claim));
    }
    // A reading of gigabytes holds for tens of milliseconds at least; only a thread held off
    // that long reads again.
    const uint64_t later = memory::readings() - before;
    const uint64_t promised = memory::promised_bytes();
    held.clear();
    memory::forget_reading();
    const Answer after_forgetting = claim_checked(2 * KB, memory::Reading::recent);

    EXPECT_EQ(first.readings, 1u);
    EXPECT_FALSE(first.refused);
    EXPECT_LT(later, 10u);
    EXPECT_EQ(promised, CLAIMS * 2 * KB);
    EXPECT_EQ(after_forgetting.readings, 1u);
    EXPECT_EQ(after_forgetting.claim.held(), 2 * KB);
}

// A reading ages as fast as memory could be filled: all it showed is no longer certain a moment
// later, and a claim for it reads again.
TEST(MemoryReading, AReadingAgesAtOnceForAllItShowed) {
    const uint64_t all = memory::available_bytes();
    EXPECT_EQ(claim_checked(all, memory::Reading::recent).readings, 1u);
}

// Within reach of a limit every claim reads, and a refusal says what is available now: under a
// finite limit `limits` reads each time, and `recent` reads once what was granted since the
// reading leaves too little of the limit as read.
TEST(MemoryReading, NearALimitEveryClaimReads) {
    DataLimit limit(64u << 20);
    ASSERT_TRUE(limit.held());
    const uint64_t room = memory::available_bytes();
    const Answer small[] = {claim_checked(2 * KB, memory::Reading::limits),
                            claim_checked(2 * KB, memory::Reading::limits)};
    const Answer too_big = claim_checked(room + (8u << 20), memory::Reading::limits);
    const uint64_t room_then = memory::available_bytes();
    // Three quarters fit the last reading unread; given back, they still count against it.
    const uint64_t unread = claim_checked(room / 4 * 3, memory::Reading::recent).readings;
    const Answer half = claim_checked(room / 2, memory::Reading::recent);
    const Answer twice = claim_checked(2 * room, memory::Reading::recent);
    limit.lift();
    ASSERT_FALSE(limit.held());

    for (const Answer& a : small) {
        EXPECT_EQ(a.readings, 1u);
        EXPECT_FALSE(a.refused);
    }
    EXPECT_EQ(too_big.readings, 1u);
    ASSERT_TRUE(too_big.refused);
    EXPECT_GT(too_big.available + (4u << 20), room_then);
    EXPECT_LT(too_big.available, room_then + (4u << 20));
    EXPECT_EQ(unread, 0u);
    EXPECT_EQ(half.readings, 1u);
    EXPECT_EQ(half.claim.held(), room / 2);
    EXPECT_EQ(twice.readings, 1u);
    ASSERT_TRUE(twice.refused);
    EXPECT_LE(twice.available, room + (4u << 20) - room / 2);
}

// A limit set after a reading: `recent` goes on with the limits as read, `limits` sees it at once.
// Nothing is allocated while the limit holds: the checks are read after it is lifted.
TEST(MemoryReading, LimitsAreAskedAgain) {
    if (a_limit_is_set()) GTEST_SKIP() << "runs only without a memory limit";
    memory::forget_reading();
    const Answer reading = claim_checked(2 * KB, memory::Reading::limits);
    const Answer unlimited = claim_checked(2 * KB, memory::Reading::limits);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_DATA, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_DATA, &tight), 0);
    Answer recent = claim_checked(2 * KB, memory::Reading::recent);
    Answer limited = claim_checked(2 * KB, memory::Reading::limits);
    ASSERT_EQ(setrlimit(RLIMIT_DATA, &saved), 0);

    EXPECT_EQ(reading.readings, 1u);
    EXPECT_EQ(unlimited.readings, 0u);
    EXPECT_FALSE(unlimited.refused);
    EXPECT_EQ(recent.readings, 0u);
    EXPECT_EQ(recent.claim.held(), 2 * KB);
    EXPECT_EQ(limited.readings, 1u);
    ASSERT_TRUE(limited.refused);
    EXPECT_EQ(limited.available, 0u);
}

// Once every change to the limits is reported, `limits` takes them as read: a limit set
// unreported goes unseen until the next reading, a reported one is seen at once, also where a
// reading was taken between the report and the change (as another thread may). In a child,
// as the report holds for the rest of the process.
TEST(MemoryReading, ReportedLimitsAreTakenAsRead) {
    if (a_limit_is_set()) GTEST_SKIP() << "runs only without a memory limit";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit saved{};
        if (getrlimit(RLIMIT_DATA, &saved) != 0) _exit(3);
        rlimit tight = saved;
        tight.rlim_cur = 0;
        const auto start = std::chrono::steady_clock::now();
        memory::limit_changes_reported();
        memory::forget_reading();
        claim_checked(2 * KB, memory::Reading::limits);
        if (setrlimit(RLIMIT_DATA, &tight) != 0) _exit(3);
        const Answer unseen = claim_checked(2 * KB, memory::Reading::limits);
        if (setrlimit(RLIMIT_DATA, &saved) != 0) _exit(3);
        memory::limits_changing();
        const Answer between = claim_checked(2 * KB, memory::Reading::limits);
        if (setrlimit(RLIMIT_DATA, &tight) != 0) _exit(3);
        const Answer seen = claim_checked(2 * KB, memory::Reading::limits);
        if (setrlimit(RLIMIT_DATA, &saved) != 0) _exit(3);
        // The report is trusted for a second: a child held off that long proves nothing.
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(500)) _exit(2);
        _exit(unseen.readings == 0 && !unseen.refused && between.readings == 1 &&
                      !between.refused && seen.readings == 1 && seen.refused
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "the child was held off too long";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A forked child does not trust its parent's reading.
TEST(MemoryReading, AForkedChildReadsAfresh) {
    const Answer parent = claim_checked(2 * KB, memory::Reading::recent);
    ASSERT_FALSE(parent.refused);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const Answer a = claim_checked(2 * KB, memory::Reading::recent);
        _exit(a.readings == 1 && !a.refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

constexpr uint64_t GiB = uint64_t{1} << 30;
constexpr uint64_t MB = 1000000;
// A 160 MB sweep: 3.3 million values with their floats.
constexpr uint64_t SWEEP = 160 * MB;

constexpr uint64_t LIMIT = 2 * GiB, USAGE = LIMIT / 40 * 39;  // 1.95 of 2 GiB

// One group `path` of each version, at USAGE of LIMIT, with `inactive` bytes of file pages.
void write_group(const FileTree& t, const std::string& path, uint64_t inactive) {
    const uint64_t limit = LIMIT, usage = USAGE;
    t.write("cgroup/memory" + path + "/memory.limit_in_bytes", std::to_string(limit) + "\n");
    t.write("cgroup/memory" + path + "/memory.usage_in_bytes", std::to_string(usage) + "\n");
    t.write("cgroup/memory" + path + "/memory.stat",
            "cache 1\ninactive_file 3\ntotal_cache 5\ntotal_inactive_file " +
                std::to_string(inactive) + "\ntotal_active_file 7\n");
    t.write("cgroup" + path + "/memory.max", std::to_string(limit) + "\n");
    t.write("cgroup" + path + "/memory.current", std::to_string(usage) + "\n");
    t.write("cgroup" + path + "/memory.stat",
            "anon 1\nfile 2\nactive_file 7\ninactive_file " + std::to_string(inactive) +
                "\nslab 9\n");
}

TEST(CgroupBudget, ReclaimableFilePagesDoNotCount) {
    for (const char* listing : {"0::/box\n", "12:cpu,cpuacct:/box\n4:memory:/box\n"}) {
        SCOPED_TRACE(listing);
        for (uint64_t inactive : {uint64_t{17} * GiB / 10, uint64_t{0}}) {
            FileTree t;
            t.write("self-cgroup", listing);
            write_group(t, "/box", inactive);
            const uint64_t room =
                memory::cgroup_headroom(t.path("self-cgroup").c_str(), t.path("cgroup").c_str());
            EXPECT_EQ(room, LIMIT - USAGE + inactive);
            EXPECT_EQ(room >= SWEEP, inactive > 0);
        }
    }
}

TEST(CgroupBudget, EveryLevelLimitsAndUnlimitedOrMissingLevelsDoNot) {
    FileTree t;
    t.write("self-cgroup", "0::/outer/inner\n");
    // The group itself has no limit, its parent a tight one, the root none at all.
    t.write("cgroup/outer/inner/memory.max", "max\n");
    t.write("cgroup/outer/inner/memory.current", "999999999999\n");
    t.write("cgroup/outer/memory.max", "1000000000\n");
    t.write("cgroup/outer/memory.current", "900000000\n");
    t.write("cgroup/outer/memory.stat", "inactive_file 50000000\n");
    const auto room = [&] {
        return memory::cgroup_headroom(t.path("self-cgroup").c_str(), t.path("cgroup").c_str());
    };
    EXPECT_EQ(room(), 150000000u);

    // No usage file: the whole limit; usage below its inactive pages: nothing is negative.
    t.write("cgroup/outer/memory.stat", "inactive_file 5000000000\n");
    EXPECT_EQ(room(), 1000000000u);
    std::filesystem::remove(t.path("cgroup/outer/memory.current"));
    EXPECT_EQ(room(), 1000000000u);

    // A full group: nothing fits.
    t.write("cgroup/outer/memory.current", "1200000000\n");
    t.write("cgroup/outer/memory.stat", "active_file 5\n");
    EXPECT_EQ(room(), 0u);

    // A v1 hierarchy without the memory controller, a missing tree, no listing: no limit.
    t.write("self-cgroup", "3:cpu:/outer/inner\n");
    EXPECT_EQ(room(), memory::UNLIMITED);
    EXPECT_EQ(memory::cgroup_headroom(t.path("self-cgroup").c_str(), t.path("none").c_str()),
              memory::UNLIMITED);
    EXPECT_EQ(memory::cgroup_headroom(t.path("none").c_str(), t.path("cgroup").c_str()),
              memory::UNLIMITED);
}

TEST(MeminfoBudget, WithoutMemAvailableTheCacheCounts) {
    struct Case {
        const char* name;
        const char* text;
        uint64_t available;
    };
    const Case cases[] = {
        {"current kernels", "MemTotal: 16000000 kB\nMemFree: 1000 kB\nMemAvailable: 8000000 kB\n"
                            "Cached: 500 kB\nSwapFree: 2000 kB\n",
         (8000000 + 2000) * uint64_t{1024}},
        {"before 3.14", "MemTotal: 16000000 kB\nMemFree: 1000000 kB\nCached: 3000000 kB\n"
                        "SwapCached: 0 kB\nSReclaimable: 200000 kB\nSwapFree: 0 kB\n",
         (1000000 + 3000000 + 200000) * uint64_t{1024}},
        {"free memory alone", "MemTotal: 16000000 kB\nMemFree: 1000000 kB\n", 1000000 * 1024},
        {"nothing that says", "MemTotal: 16000000 kB\nSwapFree: 0 kB\n", memory::UNLIMITED},
        {"an empty file", "", memory::UNLIMITED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileTree t;
        t.write("meminfo", c.text);
        const uint64_t available = memory::meminfo_available(t.path("meminfo").c_str());
        EXPECT_EQ(available, c.available);
        EXPECT_GT(available, 30000u * 48);  // a 30,000-value sweep
    }
    EXPECT_EQ(memory::meminfo_available("/nonexistent/meminfo"), memory::UNLIMITED);
    EXPECT_GT(memory::meminfo_available("/proc/meminfo"), 0u);
}

bool count_and_stop_at_three(void* context) { return ++*static_cast<int*>(context) >= 3; }

TEST(StopCheck, PollsAtMostOncePerPeriodAndStaysStopped) {
    StopCheck never;
    EXPECT_FALSE(never.stop_requested());

    int polls = 0;
    StopCheck check(&count_and_stop_at_three, &polls);
    EXPECT_FALSE(check.stop_requested());  // the first call polls
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(check.stop_requested());
    EXPECT_EQ(polls, 1);  // a thousand quick calls within one period poll once
    while (!check.stop_requested()) {
    }
    EXPECT_EQ(polls, 3);
    EXPECT_TRUE(check.stop_requested());
    EXPECT_EQ(polls, 3);  // stopped: no more polls
}

TEST(StopCheck, TinyPiecesPollOncePerCountOfThem) {
    int polls = 0;
    StopCheck check(&count_and_stop_at_three, &polls);
    for (uint64_t i = 1; i < StopCheck::PIECES_PER_POLL; ++i) {
        EXPECT_FALSE(check.stop_requested_after(1));
    }
    EXPECT_EQ(polls, 0);  // short work never polls
    EXPECT_FALSE(check.stop_requested_after(1));
    EXPECT_EQ(polls, 1);
    // Big pieces count in full: one of PIECES_PER_POLL values polls at once.
    while (!check.stop_requested_after(StopCheck::PIECES_PER_POLL)) {
    }
    EXPECT_EQ(polls, 3);
    EXPECT_TRUE(check.stop_requested_after(1));  // and stays stopped
}

}  // namespace
}  // namespace tervalo
