// linkwatchd's link sensors and threshold alarms on the simulated board:
// the retimer models give sequences of link fields and temperatures, the
// test records what linkwatchd sends on the bus.

#include "board_fixture.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <regex>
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

// Link-health checks the model has answered so far.
unsigned checks(int retimer)
{
    const std::string state =
        board("retimer " + std::to_string(retimer) + " monitor");
    std::smatch m;
    const std::regex count("checks=([0-9]+)");
    return std::regex_search(state, m, count) ? std::stoul(m[1]) : 0;
}

std::string sensorName(int retimer, const std::string& kind)
{
    return "RETIMER_" + std::to_string(retimer) + "_" + kind;
}

// The values published on path, in order, from what the recorder saw.
std::vector<std::string> published(const SignalRecorder& recorder,
                                   const std::string& path)
{
    std::vector<std::string> values;
    const std::string prefix = path + " Value=";
    for (const auto& line : recorder.linesOf(prefix))
    {
        values.push_back(line.substr(prefix.size()));
    }
    return values;
}

TEST_F(PoweredBoard, LinkFieldsAreHeldForThreeChecks)
{
    struct Case
    {
        int retimer;
        const char* field;
        const char* sequence; // one value per health check, the last stays
        const char* kind;
        std::vector<std::string> published;
    };
    const std::vector<Case> cases = {
        {0, "linkstate", "5,5,5,5,6", "LINK_STATE", {"5", "6"}},
        {1, "linkstate", "5,5,5,6,5,5,5,6", "LINK_STATE", {}},
        // The rate and width sensors read what the last state poll left,
        // one poll earlier or later as their timers fall: their runs keep
        // a margin of two (the exact count is the unit test's).
        {2, "width", "8,8,8,8,8,8,16", "LINK_WIDTH", {"8", "16"}},
        {3, "width", "8,8,16,16,8,8,16", "LINK_WIDTH", {}},
        {4, "rate", "4,4,4,4,4,4,5", "LINK_RATE", {"4", "5"}},
        {5, "rate", "4,4,5,5,4,4,5", "LINK_RATE", {}},
        // A clear health flag on a present OAM is no reading, logged.
        {6, "health", "0,1", "LINK_STATE", {"nan", "6"}},
    };
    std::vector<std::string> members;
    for (const auto& c : cases)
    {
        // LINK_STATE first: its poll fills the record the others read.
        for (const char* kind : {"LINK_STATE", "LINK_RATE", "LINK_WIDTH"})
        {
            members.push_back(
                member(sensorName(c.retimer, kind), 1, c.retimer));
        }
    }
    writeConfig(configOf(members));
    startAndSetUp("0.05");
    for (const auto& c : cases)
    {
        const std::string base = utilization + sensorName(c.retimer, "");
        ASSERT_TRUE(eventually([&] {
            return valueIs(base + "LINK_STATE", 6) &&
                   valueIs(base + "LINK_RATE", 5) &&
                   valueIs(base + "LINK_WIDTH", 16);
        })) << c.retimer;
    }

    SignalRecorder recorder;
    std::vector<unsigned> until;
    for (const auto& c : cases)
    {
        const auto length = static_cast<unsigned>(
            std::count(c.sequence, c.sequence + std::strlen(c.sequence), ',') +
            1);
        until.push_back(checks(c.retimer) + length + 3);
        board("retimer " + std::to_string(c.retimer) + " " + c.field + " " +
              c.sequence);
    }
    for (size_t i = 0; i < cases.size(); ++i)
    {
        ASSERT_TRUE(eventually(
            [&] { return checks(cases[i].retimer) >= until[i]; }, 60s));
    }
    for (const auto& c : cases)
    {
        EXPECT_EQ(
            published(recorder, utilization + sensorName(c.retimer, c.kind)),
            c.published)
            << c.retimer << " " << c.field << " " << c.sequence;
    }
    EXPECT_EQ(testing_board::occurrences(output(), "Unexpected link6 state: 6"),
              1U);
    EXPECT_NE(output().find("Now capturing link stats and logs"),
              std::string::npos);
}

TEST_F(PoweredBoard, UnhealthyLinksFromTheStart)
{
    // OAM 6 unplugged with an abnormal state: no reading at once and no
    // line, and its rate sensor publishes.  OAM 7 present with a clear
    // health flag: each check logs, and its rate sensor waits for ever.
    // Only linkwatchd's view: the module stays powered for bootwright.
    board("reg force 3 0x56 0x63 0x40 0x40");
    undoAtEnd("reg release 3 0x56 0x63");
    board("retimer 6 linkstate 5");
    board("retimer 7 health 0");
    writeConfig(configOf({member("RETIMER_6_LINK_STATE", 1, 6),
                          member("RETIMER_6_LINK_RATE", 1, 6),
                          member("RETIMER_7_LINK_STATE", 1, 7),
                          member("RETIMER_7_LINK_RATE", 1, 7)}));
    startAndSetUp();
    EXPECT_TRUE(eventually(
        [] { return valueIs(utilization + "RETIMER_6_LINK_RATE", 5); }));
    EXPECT_TRUE(waitFor("Unexpected link7 state: 6", 3));
    EXPECT_TRUE(std::isnan(value(utilization + "RETIMER_6_LINK_STATE")));
    EXPECT_TRUE(std::isnan(value(utilization + "RETIMER_7_LINK_STATE")));
    EXPECT_TRUE(std::isnan(value(utilization + "RETIMER_7_LINK_RATE")));
    EXPECT_EQ(output().find("Unexpected link6"), std::string::npos);
}

TEST_F(PoweredBoard, TemperatureThresholdsRaiseAndClearAlarms)
{
    writeConfig(
        configOf({member("RETIMER_0_TEMP", 0, 0,
                         R"({"Fatal": {"High": 105}, "Critical": {"High": 95},
            "Warning": {"High": 85}})")}));
    startAndSetUp("0.2");
    const std::string path = temperature + "RETIMER_0_TEMP";
    const std::string sensorLine =
        "Retimer Temperature Sensor - RETIMER_0_TEMP";
    ASSERT_TRUE(eventually([&] { return valueIs(path, 40); }));

    struct Step
    {
        const char* temp;
        const char* criticalHigh; // written as root before the step, or none
        std::vector<std::string> signals;
        std::vector<std::string> journal;
    };
    const std::vector<Step> steps = {
        {"90",
         nullptr,
         {"WarningHighAlarmAsserted"},
         {"ASSERT: " + sensorLine + " has exceeded warning high threshold."}},
        {"100",
         nullptr,
         {"CriticalHighAlarmAsserted", "WarningHighAlarmDeasserted"},
         {"ASSERT: " + sensorLine + " has exceeded critical high threshold.",
          "DEASSERT: " + sensorLine + " is under warning high threshold."}},
        {"110",
         nullptr,
         {"FatalHighAlarmAsserted", "CriticalHighAlarmDeasserted"},
         {"ASSERT: " + sensorLine + " has exceeded fatal high threshold.",
          "DEASSERT: " + sensorLine + " is under critical high threshold."}},
        {"95",
         nullptr,
         {"FatalHighAlarmDeasserted", "WarningHighAlarmAsserted"},
         {"DEASSERT: " + sensorLine + " is under fatal high threshold.",
          "ASSERT: " + sensorLine + " has exceeded warning high threshold."}},
        {"50", nullptr, {"WarningHighAlarmDeasserted"}, {}},
        // Without a critical level the warning reaches up to fatal.
        {"100", "-1", {"WarningHighAlarmAsserted"}, {}},
    };
    SignalRecorder recorder;
    for (const auto& s : steps)
    {
        std::vector<size_t> before;
        for (const auto& line : s.journal)
        {
            before.push_back(journalCount(line));
        }
        if (s.criticalHigh != nullptr)
        {
            ASSERT_EQ(busctl({"--", "set-property", service, path,
                              "xyz.openbmc_project.Sensor.Threshold.Critical",
                              "CriticalHigh", "d", s.criticalHigh})
                          .exitCode,
                      0);
        }
        recorder.clear();
        board(std::string("retimer 0 temp ") + s.temp);
        for (const auto& signal : s.signals)
        {
            EXPECT_TRUE(
                recorder.waitFor(path + " " + signal + " " + s.temp, 1, 30s))
                << s.temp << " " << signal;
        }
        std::vector<std::string> alarms;
        for (const auto& line : recorder.linesOf(path + " "))
        {
            if (line.find("Alarm") != std::string::npos &&
                line.find('=') == std::string::npos)
            {
                alarms.push_back(line);
            }
        }
        EXPECT_EQ(alarms.size(), s.signals.size()) << s.temp;
        for (size_t i = 0; i < s.journal.size(); ++i)
        {
            EXPECT_TRUE(eventually([&] {
                return journalCount(s.journal[i]) == before[i] + 1;
            })) << s.journal[i];
        }
    }

    auto refused =
        busctlAsNobody({"set-property", service, path,
                        "xyz.openbmc_project.Sensor.Threshold.Warning",
                        "WarningHigh", "d", "20"});
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_NE(refused.output.find("ccess"), std::string::npos)
        << refused.output;
    EXPECT_EQ(get(path, "xyz.openbmc_project.Sensor.Threshold.Warning",
                  "WarningHigh"),
              "d 85\n");
}

TEST_F(PoweredBoard, LinkAlarmsAreMaskedAfterAnUnhealthyOam)
{
    const std::string name = "RETIMER_2_LINK_RECOVERY_COUNT";
    writeConfig(
        configOf({member("RETIMER_2_LINK_STATE", 1, 2),
                  member(name, 1, 2, R"({"Warning": {"High": 100}})")}));
    // The window is 60 s, 12 s at this scale.
    startAndSetUp("0.2");
    const std::string path = utilization + name;
    ASSERT_TRUE(eventually([&] { return valueIs(path, 0); }));
    const std::string asserted = path + " WarningHighAlarmAsserted 150";
    const std::string assertLine = "ASSERT: Retimer Link Sensor - " + name +
                                   " has exceeded warning high threshold.";
    const std::string deassertLine = "DEASSERT: Retimer Link Sensor - " + name +
                                     " is under warning high threshold.";
    const size_t asserts = journalCount(assertLine);
    const size_t deasserts = journalCount(deassertLine);

    SignalRecorder recorder;
    crashDump({"MarkUnhealthy"});
    const auto marked = std::chrono::steady_clock::now();
    board("retimer 2 recoveries 150");
    ASSERT_TRUE(recorder.waitFor(path + " Value=150"));
    EXPECT_TRUE(
        waitFor("Linkstate masking check shows still in window.  Now="));
    ASSERT_TRUE(recorder.waitFor(asserted, 1, 120s));
    // LastUnhealthy is in whole seconds, so the window may look one shorter.
    EXPECT_GE(std::chrono::steady_clock::now() - marked, 10s);
    EXPECT_NE(output().find("Linkstate masking check shows outside window.  "),
              std::string::npos);
    EXPECT_TRUE(
        eventually([&] { return journalCount(assertLine) == asserts + 1; }));

    // A window that opens over a raised alarm clears it.
    crashDump({"MarkUnhealthy"});
    EXPECT_TRUE(recorder.waitFor(path + " WarningHighAlarmDeasserted 150"));
    EXPECT_TRUE(eventually(
        [&] { return journalCount(deassertLine) == deasserts + 1; }));

    // Four failed reads give the clock's origin as LastUnhealthy.
    crashDump({"FailReads", "su", "LastUnhealthy", "4"});
    EXPECT_TRUE(recorder.waitFor(asserted, 2, 60s));
    EXPECT_GE(testing_board::occurrences(
                  output(), "failed to make a d-bus call to get property of "
                            "getAllOamUnhealthyTime fail"),
              4U);
}

// The crash-dump service and sensorwatchd stopped for 30 s, as hung peers
// look: the loop answers at once meanwhile, the VR maximum keeps its last
// reading, and a link alarm is still raised from the last masking answer.
TEST_F(PoweredBoard, ServesAndAlarmsWhileItsPeersAreHeld)
{
    const std::string name = "RETIMER_2_LINK_RECOVERY_COUNT";
    writeConfig(configOf({member("RETIMER_2_LINK_STATE", 1, 2),
                          member(name, 1, 2, R"({"Warning": {"High": 100}})"),
                          member("RETIMER_MAX_VR_TEMP", 0, 8)}));
    startAndSetUp();
    const std::string path = utilization + name;
    const std::string vr = temperature + "RETIMER_MAX_VR_TEMP";
    ASSERT_TRUE(eventually([&] { return valueIs(path, 0); }));
    ASSERT_TRUE(eventually([&] { return !std::isnan(value(vr)); }, 60s));

    // One raise and clear with the peers answering: the masking window was
    // found over.
    SignalRecorder recorder;
    board("retimer 2 recoveries 150");
    ASSERT_TRUE(recorder.waitFor(path + " WarningHighAlarmAsserted 150"));
    board("retimer 2 recoveries 0");
    ASSERT_TRUE(recorder.waitFor(path + " WarningHighAlarmDeasserted 0"));

    const int crashDump = testing_board::boardPid("UBB_CRASHDUMP_PID");
    const int sensorwatchd = testing_board::boardPid("UBB_PID_sensorwatchd");
    ASSERT_NE(crashDump, 0);
    ASSERT_NE(sensorwatchd, 0);
    testing_board::PeerHold hold({crashDump, sensorwatchd});
    std::this_thread::sleep_for(2s);
    board("retimer 2 recoveries 150");
    bool vrKept = true;
    const auto slowest = hold.probeUntil(30s, [&] {
        auto r = busctl({"get-property", service, vr,
                         "xyz.openbmc_project.Sensor.Value", "Value"});
        vrKept = vrKept && r.exitCode == 0 && r.output.rfind("d nan", 0) != 0;
    });
    const bool raised =
        recorder.waitFor(path + " WarningHighAlarmAsserted 150", 2, 1ms);
    hold.end();
    std::cout << "slowest read while the peers were held: " << slowest.count()
              << " ms" << std::endl;
    EXPECT_LT(slowest, testing_board::answeredBesideAHeldPeer);
    EXPECT_TRUE(vrKept);
    EXPECT_TRUE(raised);
}

} // namespace
