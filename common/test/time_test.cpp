#include "time.hpp"

#include <gtest/gtest.h>

// UBB_TIME_SCALE is read once per process; the test runner leaves it unset,
// so these check the unscaled clock and the wait helper's bounds.
using namespace std::chrono_literals;
namespace t = common::time;

TEST(Time, SleepLastsAtLeastTheDuration)
{
    auto start = std::chrono::steady_clock::now();
    t::sleepFor(20ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(Time, WaitUntilChecksOnceEvenWithZeroTimeout)
{
    int calls = 0;
    EXPECT_TRUE(t::waitUntil([&] { return ++calls == 1; }, 0ms, 1ms));
    EXPECT_EQ(calls, 1);
}

TEST(Time, WaitUntilGivesUpAfterTheTimeout)
{
    int calls = 0;
    auto start = t::steadyNow();
    EXPECT_FALSE(t::waitUntil([&] {
        ++calls;
        return false;
    }, 50ms, 10ms));
    EXPECT_GE(t::steadyNow() - start, 50ms);
    EXPECT_GE(calls, 3);
}

TEST(Time, WaitUntilStopsWhenDone)
{
    int calls = 0;
    EXPECT_TRUE(t::waitUntil([&] { return ++calls == 3; }, 10s, 1ms));
    EXPECT_EQ(calls, 3);
}
