// GPIO lines by name on the simulated board: lookups, reads and writes,
// and a line that another consumer holds.

#include "board_test.hpp"
#include "control_client.hpp"
#include "platform/utils.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

#include <gtest/gtest.h>

namespace
{

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Exercises GetGPIOValue and SetGPIOOutput on two simulated lines whose levels, faults and holds
// are set through ubbsim::control. The tests judge the calls by return value, output parameter,
// printed text, journal entry and elapsed time. Timing separates the two functions: a read retries
// while another consumer holds the line, whereas a write fails at once. The fixture clears faults
// and returns both lines to 0 after each test, which later tests rely on.
constexpr const char* hostPowerEnable = "GPU_BASE_PWR_EN";
constexpr const char* fpgaReady = "GPU_BASE_FPGA_READY";

// GoogleTest allows one stdout capture at a time, so calls to this helper must not be nested.
std::string captured(const std::function<void()>& run)
{
    ::testing::internal::CaptureStdout();
    run();
    return ::testing::internal::GetCapturedStdout();
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Every test leaves the lines as the board started.
class BoardGpio : public ::testing::Test
{
  protected:
    // Runs after a failed assertion too, so a fault set by one test does not carry over into the
    // next.
    void TearDown() override
    {
        for (const char* name : {hostPowerEnable, fpgaReady})
        {
            ubbsim::control(std::string("line fault ") + name + " clear");
            ubbsim::control(std::string("line set ") + name + " 0");
        }
    }
};

TEST_F(BoardGpio, ReadsTheLevelByName)
{
    for (int level : {1, 0})
    {
        ubbsim::control("line set " + std::string(hostPowerEnable) + " " +
                        std::to_string(level));
        // Starts at neither level, so a read that succeeds without storing a value is noticed.
        int value = -1;
        EXPECT_TRUE(GetGPIOValue(hostPowerEnable, value));
        EXPECT_EQ(value, level);
    }
}

TEST_F(BoardGpio, UnknownOrAbsentLineIsNotRequested)
{
    ubbsim::control(std::string("line fault ") + fpgaReady + " absent");
    for (const std::string name : {"NO_SUCH_LINE", fpgaReady})
    {
        // 7 is no line level; finding it unchanged shows that a failed lookup leaves the caller's
        // variable alone.
        int value = 7;
        std::string out = captured([&] {
            EXPECT_FALSE(GetGPIOValue(name, value));
            EXPECT_FALSE(SetGPIOOutput(name, 1));
        });
        EXPECT_EQ(value, 7);
        EXPECT_TRUE(contains(out, "[WARNING ")) << out;
        EXPECT_TRUE(contains(out, "] Can't find line" + name + "\n")) << out;
        EXPECT_TRUE(contains(out, "] Failed to find the " + name + " line.\n"))
            << out;
    }
}

TEST_F(BoardGpio, ReadOutlastsAShortHold)
{
    ubbsim::control("line set " + std::string(hostPowerEnable) + " 1");
    ubbsim::control("line busy " + std::string(hostPowerEnable) + " 50");
    const auto start = steady_clock::now();
    int value = -1;
    EXPECT_TRUE(GetGPIOValue(hostPowerEnable, value));
    // The hold began before the clock was started, so the wait seen here can be a little under 50
    // ms; the bound leaves 10 ms for that.
    EXPECT_GE(steady_clock::now() - start, milliseconds(40));
    EXPECT_EQ(value, 1);
}

TEST_F(BoardGpio, ReadGivesUpOnALongHold)
{
    ubbsim::control("line busy " + std::string(hostPowerEnable) + " 60000");
    const auto start = steady_clock::now();
    int value = 7;
    std::string out =
        captured([&] { EXPECT_FALSE(GetGPIOValue(hostPowerEnable, value)); });
    const auto took = steady_clock::now() - start;
    // 10000 tries 10 us apart, far less than the hold.
    EXPECT_GE(took, milliseconds(100));
    // Each pause can last longer than asked, so the upper bound is loose. It stays below the 60 s
    // hold, which proves the read gave up and did not simply outlast it.
    EXPECT_LT(took, milliseconds(30000));
    EXPECT_EQ(value, 7);
    EXPECT_TRUE(out.starts_with("error is: ")) << out;

    const auto entries =
        testing_board::journal({"MESSAGE=Error setting gpio as Input " +
                                std::string(hostPowerEnable)});
    // One entry despite thousands of tries: the failure is logged once, at the end. The count also
    // depends on no other test here making a read of this line fail.
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].value("PRIORITY", ""), "3");
    EXPECT_EQ(entries[0].value("CODE_FUNC", ""), "GetGPIOValue");
    EXPECT_TRUE(contains(entries[0].value("CODE_FILE", ""), "utils"));
}

TEST_F(BoardGpio, FailedRequestsAreReported)
{
    // Unlike an absent line, this one is found by name and fails when it is requested, which leads
    // to different messages.
    ubbsim::control(std::string("line fault ") + fpgaReady + " request-fail");
    int value = 7;
    std::string out = captured([&] {
        EXPECT_FALSE(GetGPIOValue(fpgaReady, value));
        EXPECT_FALSE(SetGPIOOutput(fpgaReady, 1));
    });
    EXPECT_TRUE(contains(out, "error is: ")) << out;
    EXPECT_TRUE(contains(out, "] Error setting gpio as Output: " +
                                  std::string(fpgaReady)))
        << out;
    // The level is read through the simulator, independently of the code under test, and shows
    // that the refused write never reached the line.
    EXPECT_EQ(ubbsim::control(std::string("line get ") + fpgaReady), "0");
}

TEST_F(BoardGpio, WriteDoesNotWaitForABusyLine)
{
    ubbsim::control(std::string("line busy ") + fpgaReady + " 60000");
    const auto start = steady_clock::now();
    std::string out =
        captured([&] { EXPECT_FALSE(SetGPIOOutput(fpgaReady, 1)); });
    // A read spends at least 100 ms on its retries, so a write that waited in the same way would
    // exceed this bound.
    EXPECT_LT(steady_clock::now() - start, milliseconds(50));
    EXPECT_TRUE(contains(out, "[ERROR ")) << out;
    EXPECT_TRUE(contains(out, "] Error setting gpio as Output: " +
                                  std::string(fpgaReady)))
        << out;
}

TEST_F(BoardGpio, WrittenLineKeepsItsLevelAndIsFreeAfterwards)
{
    EXPECT_TRUE(SetGPIOOutput(fpgaReady, 1));
    // The level must survive the release of the line, since SetGPIOOutput has already returned.
    EXPECT_EQ(ubbsim::control(std::string("line get ") + fpgaReady), "1");
    // Not held any more: a read succeeds at its first try.
    const auto start = steady_clock::now();
    int value = -1;
    EXPECT_TRUE(GetGPIOValue(fpgaReady, value));
    // Had the write kept the line, this read would have gone through its retries and taken longer
    // than 50 ms.
    EXPECT_LT(steady_clock::now() - start, milliseconds(50));
    EXPECT_TRUE(SetGPIOOutput(fpgaReady, 0));
    EXPECT_EQ(ubbsim::control(std::string("line get ") + fpgaReady), "0");
}

} // namespace
