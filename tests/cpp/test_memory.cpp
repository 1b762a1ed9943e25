#include <gtest/gtest.h>

#include <sys/resource.h>

#include "core/memory.hpp"
#include "core/stop.hpp"

namespace tervalo {
namespace {

TEST(MemoryBudget, ArithmeticSaturates) {
    EXPECT_EQ(memory::times(3, 8), 24u);
    EXPECT_EQ(memory::times(uint64_t{1} << 62, 8), memory::UNLIMITED);
    EXPECT_EQ(memory::times(memory::UNLIMITED, 0), 0u);
    EXPECT_EQ(memory::plus(memory::UNLIMITED - 1, 2), memory::UNLIMITED);
}

TEST(MemoryBudget, SmallRequestsPassAndImpossibleOnesFail) {
    EXPECT_TRUE(memory::fits(0));
    EXPECT_TRUE(memory::fits(memory::UNCHECKED_BELOW - 1));
    EXPECT_FALSE(memory::fits(memory::UNLIMITED));
    EXPECT_FALSE(memory::fits(uint64_t{1} << 60));  // an exbibyte: no machine holds it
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
    const bool large_fits = memory::fits(uint64_t{64} << 20);
    const bool small_fits = memory::fits(memory::UNCHECKED_BELOW - 1);
    ASSERT_EQ(setrlimit(RLIMIT_DATA, &saved), 0);

    EXPECT_EQ(limited, 0u);
    EXPECT_FALSE(large_fits);
    EXPECT_TRUE(small_fits);
    EXPECT_GT(memory::available_bytes(), uint64_t{64} << 20);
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

}  // namespace
}  // namespace tervalo
