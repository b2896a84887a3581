// linkwatchd against the retimer library's failures, configurations that
// leave a sensor unpolled or slower, and sensorwatchd serving beside it.

#include "board_fixture.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using namespace std::chrono_literals;
using namespace linkwatchd_board;
using testing_board::busctl;
using testing_board::eventually;

const std::string bootMarker = "/var/lib/bootwright/boot_time";

// How many of the process's descriptors are open on the retimers' bus.
size_t retimerBusDescriptors(int pid)
{
    size_t n = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& e : std::filesystem::directory_iterator(dir))
    {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec).string() ==
            "/dev/i2c-13")
        {
            ++n;
        }
    }
    return n;
}

unsigned resets()
{
    return std::stoul(board("bus 13 resets"));
}

TEST_F(PoweredBoard, InitFailingTwiceRetriesWithoutKeepingConnections)
{
    board("retimer 2 code init -2 2");
    startAndSetUp();
    EXPECT_EQ(testing_board::occurrences(
                  output(), "Retimer[2] first setup failed, retry again."),
              2U);
    EXPECT_EQ(testing_board::occurrences(
                  output(), "Retimer[2] Init device failed. Return Code: -2"),
              2U);
    EXPECT_EQ(testing_board::occurrences(output(), "Init device success"), 8U);
    // Each failed attempt closed its connection: one stays per retimer.
    EXPECT_EQ(retimerBusDescriptors(daemon_->pid()), 8U);
    EXPECT_TRUE(
        eventually([] { return valueIs(temperature + "RETIMER_2_TEMP", 42); }));
    // A stopped daemon ends cleanly, and a sanitizer build checks for leaks
    // first: records a failed attempt kept would be reported here.
    ::kill(daemon_->pid(), SIGTERM);
    EXPECT_EQ(daemon_->waitExit(60s), 0) << output();
    EXPECT_EQ(output().find("LeakSanitizer"), std::string::npos) << output();
}

TEST_F(PoweredBoard, NackedRetimerResetsTheControllerWithoutAnEvent)
{
    startAndSetUp();
    const std::string path = temperature + "RETIMER_3_TEMP";
    ASSERT_TRUE(eventually([&] { return valueIs(path, 43); }));
    const unsigned before = resets();
    undoAtEnd("fault 13 0x23 nack 0");
    board("fault 13 0x23 nack");
    EXPECT_TRUE(eventually([&] { return resets() > before; }));
    EXPECT_TRUE(eventually([&] { return std::isnan(value(path)); }));
    EXPECT_TRUE(waitFor("Error ariesDevice[ 3 ] Get Current Temp"));
    // The library answers a NACKed read with its read-failure code; a
    // read-failure event without read data is one libzalvolib refuses.
    EXPECT_FALSE(i2cEventLogged(
        "Retimer Monitor: Read Current Temperature failed. Error Code = -4"));
    board("fault 13 0x23 nack 0");
    EXPECT_TRUE(eventually([&] { return valueIs(path, 43); }));
}

TEST_F(PoweredBoard, ReadFailureDuringBootIsABootTimeEvent)
{
    const std::string kept = readFile(bootMarker);
    std::ofstream(bootMarker) << "bootTimeFinish=false\n";
    startAndSetUp();
    board("retimer 4 code temp -7");
    const std::string message =
        "[Boot Time] Retimer Monitor: Read Current Temperature failed. Error "
        "Code = -7";
    const std::string id = "ResourceEvent.1.2.1.ResourceErrorsDetected";
    const bool both = eventually([&] {
        return !testing_board::journal(
                    {"MESSAGE=" + message, "REDFISH_NV_MESSAGE_ID=" + id})
                    .empty() &&
               !testing_board::journal(
                    {"MESSAGE=" + message, "REDFISH_MESSAGE_ID=" + id})
                    .empty();
    });
    std::ofstream(bootMarker) << kept;
    ASSERT_TRUE(both);
    for (const auto& e : testing_board::journal({"MESSAGE=" + message}))
    {
        EXPECT_EQ(e.value("REDFISH_MESSAGE_ARGS", ""),
                  "I2C bus 13 at slave address 0x24,Open I2C device failure. "
                  "- Boot time");
    }
}

TEST_F(PoweredBoard, ConfigurationLeavesOneUnpolledAndOneSlower)
{
    // RETIMER_0_TEMP every 10 s, RETIMER_1_TEMP every 5 s, and a
    // temperature name given the link type.
    writeConfig(configOf({member("RETIMER_0_TEMP", 0, 0, "{}", 2),
                          member("RETIMER_1_TEMP", 0, 1, "{}", 1),
                          member("RETIMER_3_TEMP", 1, 3)}));
    // Each poll reads a new temperature: a change for every poll.
    board("retimer 0 temp ramp 20 0.02");
    board("retimer 1 temp ramp 20 0.02");
    undoAtEnd("retimer 0 temp 40");
    undoAtEnd("retimer 1 temp 41");
    SignalRecorder recorder;
    const double scale = 0.1;
    startAndSetUp("0.1");
    EXPECT_TRUE(journalHas("Sensor read function not available"));
    const std::string slow = temperature + "RETIMER_0_TEMP Value=";
    const std::string fast = temperature + "RETIMER_1_TEMP Value=";
    ASSERT_TRUE(eventually([&] { return !recorder.linesOf(slow).empty(); }));
    recorder.clear();
    const auto begin = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(8s);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin)
            .count();
    const size_t slowPolls = recorder.linesOf(slow).size();
    const size_t fastPolls = recorder.linesOf(fast).size();
    // Never faster than one poll per 10 s (scaled); the 5 s sensor polls
    // about twice as often.
    EXPECT_LE(slowPolls, static_cast<size_t>(seconds / (10 * scale)) + 1)
        << fastPolls;
    EXPECT_GE(slowPolls, 2U);
    EXPECT_GE(fastPolls * 2, slowPolls * 3) << slowPolls;
    // The link-typed temperature name is served and never read.
    EXPECT_TRUE(recorder.linesOf(utilization + "RETIMER_3_TEMP").empty());
    EXPECT_FALSE(valueIs(utilization + "RETIMER_3_TEMP", 43));
}

// Both daemons read each other's sensors on the system bus: neither may
// stop answering while the other waits on it.
TEST_F(PoweredBoard, SensorwatchdAndLinkwatchdReadEachOther)
{
    const std::string vorel = "xyz.openbmc_project.VorelMon";
    const std::vector<std::string> vrSensors = {
        "RETIMER_0_1_2_3_1V2_VR_TEMP", "RETIMER_4_5_6_7_1V2_VR_TEMP",
        "RETIMER_0_1_0V9_VR_TEMP",     "RETIMER_2_3_0V9_VR_TEMP",
        "RETIMER_4_5_0V9_VR_TEMP",     "RETIMER_6_7_0V9_VR_TEMP"};
    // A Get that answers within 2 s, or NaN.
    auto quickValue = [](const std::string& from, const std::string& path) {
        auto r = busctl({"--timeout=2", "get-property", from, path,
                         "xyz.openbmc_project.Sensor.Value", "Value"});
        return r.exitCode == 0 && r.output.rfind("d ", 0) == 0
                   ? std::strtod(r.output.c_str() + 2, nullptr)
                   : NAN;
    };
    board("retimer 4 temp 99");
    startAndSetUp();
    const auto until = std::chrono::steady_clock::now() + 60s;
    bool vrSeen = false;
    while (!vrSeen && std::chrono::steady_clock::now() < until)
    {
        double wanted = NAN;
        for (const auto& name : vrSensors)
        {
            const double v = quickValue(vorel, temperature + name);
            if (!std::isnan(v) && (std::isnan(wanted) || v > wanted))
            {
                wanted = v;
            }
        }
        const double got =
            quickValue(service, temperature + "RETIMER_MAX_VR_TEMP");
        vrSeen = !std::isnan(wanted) && got == wanted;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(vrSeen);
    // sensorwatchd's consolidated pass reads linkwatchd's retimer maximum.
    EXPECT_TRUE(eventually(
        [] {
            for (const auto& e : testing_board::journal({"_COMM=sensorwatchd"}))
            {
                if (e.value("MESSAGE", "")
                        .find("RETIMER_MAX_TEMP (Current Value : 99 C ) has "
                              "exceeded Warning Temperature Margin of 95 C") !=
                    std::string::npos)
                {
                    return true;
                }
            }
            return false;
        },
        90s));
    EXPECT_FALSE(std::isnan(quickValue(vorel, temperature + vrSensors[0])));
    EXPECT_EQ(quickValue(service, temperature + "RETIMER_MAX_TEMP"), 99);
}

} // namespace
