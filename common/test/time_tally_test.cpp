/*
 * Checks the per-thread count of time slept, which keeps the length asked for in board time and
 * the scaled length in real time. Each test takes a reading, sleeps and looks at the difference,
 * so sleeps counted earlier in the thread do not matter.
 */
#include "time.hpp"

#include <thread>

#include <gtest/gtest.h>

// Run with UBB_TIME_SCALE=0.1: each thread's tally of its own sleeps, in
// board time and in the real time they took.
using namespace std::chrono_literals;
namespace t = common::time;

namespace
{

t::Slept since(const t::Slept& start)
{
    const t::Slept now = t::sleptByThisThread();
    return {now.board - start.board, now.real - start.real};
}

} // namespace

TEST(SleepTally, CountsEachSleepAtBothLengths)
{
    ASSERT_DOUBLE_EQ(t::scale(), 0.1);
    struct Case
    {
        std::chrono::nanoseconds asked;
        std::chrono::nanoseconds board;
        std::chrono::nanoseconds real;
    };
    // At a scale of 0.1, 200 ms on the board take 20 ms. A negative length counts as none.
    const Case cases[] = {
        {200ms, 200ms, 20ms},
        {5ms, 5ms, 500us},
        {0ms, 0ms, 0ms},
        {-30ms, 0ms, 0ms},
    };
    for (const Case& c : cases)
    {
        const t::Slept start = t::sleptByThisThread();
        const auto before = std::chrono::steady_clock::now();
        t::sleepFor(c.asked);
        const auto took = std::chrono::steady_clock::now() - before;
        const t::Slept d = since(start);
        EXPECT_EQ(d.board, c.board) << c.asked.count();
        EXPECT_EQ(d.real, c.real) << c.asked.count();
        // The tally holds the computed length; the measured time may be longer, so it is only
        // bounded from below.
        EXPECT_GE(took, c.real);
    }
}

TEST(SleepTally, WaitsBuiltOnTheSleepCount)
{
    const t::Slept start = t::sleptByThisThread();
    int calls = 0;
    // The fourth check succeeds, after three pauses of 100 ms: 300 ms on the board and 30 ms real.
    EXPECT_TRUE(t::waitUntil([&] { return ++calls == 4; }, 10s, 100ms));
    const t::Slept d = since(start);
    EXPECT_EQ(d.board, 300ms);
    EXPECT_EQ(d.real, 30ms);
}

TEST(SleepTally, AnotherThreadsSleepsAreItsOwn)
{
    const t::Slept start = t::sleptByThisThread();
    // Read inside the new thread, whose tally starts at zero, so no starting value is subtracted.
    t::Slept other;
    std::thread sleeper([&] {
        t::sleepFor(100ms);
        other = t::sleptByThisThread();
    });
    sleeper.join();
    const t::Slept d = since(start);
    EXPECT_EQ(d.board, 0ms);
    EXPECT_EQ(d.real, 0ms);
    EXPECT_EQ(other.board, 100ms);
    EXPECT_EQ(other.real, 10ms);
}
