// gpumetricd's PCIe link and throttle monitors on the simulated board with
// bootwright serving: the GPU models degrade links and raise throttle
// causes, and the Redfish entries are read back from the journal.  Every
// test starts its own gpumetricd, so its entries carry the daemon's pid.

#include "board_test.hpp"
#include "control_client.hpp"
#include "process.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using namespace std::chrono_literals;
using testing_board::busctl;
using testing_board::Daemon;
using testing_board::eventually;
using testing_board::occurrences;

const std::string service = "xyz.openbmc_project.VorelService";
const std::string valueInterface = "xyz.openbmc_project.Sensor.Value";
const std::string perfChange = "ResourceEvent.1.2.1.ResourcePerfChange";
const std::string throttleWarning =
    "ResourceEvent.1.2.1.ResourceStatusChangedWarning";
const std::string throttleOk = "ResourceEvent.1.2.1.ResourceStatusChangedOK";

std::string gpuPath(int n)
{
    return "/xyz/openbmc_project/Vorel/GPU" + std::to_string(n);
}

// Returns busctl's own text, type letter and newline included, such as "u 5\n". A failed call
// yields a text starting with "error: ", which equals no expected answer, so polling callers
// simply try again.
std::string get(int n, const std::string& property)
{
    auto r = busctl({"--timeout=20", "get-property", service, gpuPath(n),
                     valueInterface, property});
    return r.exitCode == 0 ? r.output : "error: " + r.output;
}

std::string gpu(int n, const std::string& request)
{
    return ubbsim::control("gpu " + std::to_string(n) + " " + request);
}

// Calls of OAM n's model to `call` since its power-on, every thread's.
size_t calls(int n, const std::string& call)
{
    const std::string text = gpu(n, "calls");
    // The equals sign ties the match to the counter's entry, and the number after it ends at the
    // first character that is no digit. A call missing from the text counts as zero.
    const auto at = text.find(call + "=");
    return at == std::string::npos
               ? 0
               : std::stoul(text.substr(at + call.size() + 1));
}
// Speed readings in the model's call log since it was cleared.
size_t speedReadings(int n)
{
    // Index 2 selects the speed; the width is index 3 and is not counted. Unlike calls(), this
    // starts again from zero whenever the call log is cleared.
    return occurrences(gpu(n, "calllog"), "get_pci_device_info 2 @");
}
const std::string pciCall = "get_pci_device_info";
const std::string alarmsCall = "get_alarms";

std::string basePower()
{
    // The exit code is not looked at: an error text differs from the awaited "On" answer just as
    // "Off" does, so the caller keeps waiting.
    return busctl({"get-property", "xyz.openbmc_project.Bootwright",
                   "/xyz/openbmc_project/Bootwright",
                   "xyz.openbmc_project.Bootwright.Power_Status",
                   "BasePowerStatus"})
        .output;
}

// The models' healthy link and no throttle cause.
void healthyGpu(int n)
{
    gpu(n, "fault clear");
    gpu(n, "set host auto");
    // One bus number per byte from the lowest up: primary 1, secondary 2, subordinate 3.
    gpu(n, "set pci_info_0 0x00030201");
    gpu(n, "set pci_info_1 0");
    // Speed code 5 is 32.0GT/s, the rated speed, and width 16 below is the rated width. With both
    // in place a monitor has nothing to report.
    gpu(n, "set pci_info_2 5");
    gpu(n, "set pci_info_3 16");
    gpu(n, "set pci_info_4 16");
    gpu(n, "set alarms 0");
    // Restarts the count of speedReadings() from zero; the totals that calls() reads are not taken
    // from this log.
    gpu(n, "calllog clear");
}

// Base power on, every GPU healthy; each case starts its own gpumetricd
// once the models are scripted.
class PoweredLinks : public testing::Test
{
  protected:
    // The models are made healthy before power comes on, as the board is shared and a previous
    // test may have left it in another state. A failed wait here keeps the test body from running.
    void SetUp() override
    {
        for (int n = 0; n < 8; ++n)
        {
            healthyGpu(n);
        }
        ubbsim::control("line set GPU_BASE_PWR_EN 1");
        ASSERT_TRUE(
            eventually([] { return basePower() == "s \"On\"\n"; }, 120s))
            << basePower();
    }
    void TearDown() override
    {
        // The daemon goes first, so that it does not read the models while they are being put
        // back.
        daemon_.reset();
        for (int n = 0; n < 8; ++n)
        {
            healthyGpu(n);
        }
    }

    void start()
    {
        // The old daemon has to be gone before the new one is built. The assignment below alone
        // would construct the new one first, and two processes would then want the same bus name.
        daemon_.reset();
        daemon_ = std::make_unique<Daemon>(
            std::vector<std::string>{
                testing_board::buildPath("gpumetricd/gpumetricd")},
            std::vector<std::string>{"UBB_TIME_SCALE=0.02"});
        ASSERT_TRUE(daemon_->waitForName(service, 30s)) << daemon_->output();
    }

    bool hostUp(int n)
    {
        // An error text counts as not up, so a wait for the host to come up also rides out a
        // daemon that does not answer yet.
        return get(n, "HostDriverStatus") == "b true\n";
    }

    // The daemon's entries of one message id, oldest first.
    std::vector<nlohmann::json> entries(
        const std::string& id, const char* field = "REDFISH_MESSAGE_ID")
    {
        // Journal matches on different fields must both hold. The pid keeps out entries of daemons
        // started by earlier tests or earlier cases, so counts begin at zero after each start().
        return testing_board::journal(
            {std::string(field) + "=" + id,
             "_PID=" + std::to_string(daemon_->pid())});
    }
    size_t count(const std::string& id)
    {
        return entries(id).size();
    }

    // Waits until the model of OAM n has answered `more` further calls.
    // The monitor reads the width after each speed reading, so 2N+1 PCIe
    // calls hold at least N speed readings.
    void waitCalls(int n, const std::string& call, size_t more)
    {
        // The target is relative to the total at this moment, so calls made before are not
        // counted. As the total covers all threads, a property read that reaches the model moves
        // it as well.
        const size_t target = calls(n, call) + more;
        ASSERT_TRUE(eventually([&] { return calls(n, call) >= target; }, 120s))
            << call << " on OAM " << n << "\n"
            << daemon_->output();
    }
    void waitSpeedReadings(int n, size_t more)
    {
        // For 20 speed readings this waits for 41 calls. If the first of them is a width reading,
        // they split into 21 width and 20 speed readings.
        waitCalls(n, pciCall, 2 * more + 1);
    }

    // Empty until start() has run. entries(), count() and the waits dereference it, so they may be
    // used only between start() and a reset.
    std::unique_ptr<Daemon> daemon_;
};

std::string field(const nlohmann::json& entry, const char* name)
{
    // A missing field reads as an empty string, so the comparison fails with a readable message
    // instead of an exception.
    return entry.value(name, std::string());
}

TEST_F(PoweredLinks, DegradedLinkIsReportedOnceAtItsFifthReading)
{
    struct Case
    {
        const char* name;
        int oam;
        // In a "pcie speed" request, 4:5 means five readings of code 4, and the bare last number
        // is the answer from then on. So "4:4 5:1 4:4 5" gives four abnormal, one normal, four
        // abnormal, then normal readings.
        std::vector<std::string> script; // model requests before the start
        size_t entries;
        const char* args;
        // Null where the text is not compared: in the case without entries, and where an earlier
        // case has already checked the same message.
        const char* message;
        const char* property; // and its answer afterwards
        const char* after;
    };
    // The raw width 0xC8 checks the masking on the way: its top bits 0xC0 are dropped and 8
    // remains. After the five-reading script the property is back at 5, yet its one entry stays.
    const Case cases[] = {
        {"OAM 2 speed code 4 from power-on",
         2,
         {"set pci_info_2 4"},
         1,
         "OAM_2 PCIe Link,Link Speed,32.0GT/s,16.0GT/s",
         "OAM2_GPU PCIe Abnormal Speed Change. Rated: 32.0GT/s Current: "
         "16.0GT/s",
         "PCIeType",
         "u 4\n"},
        {"exactly five abnormal readings",
         2,
         {"pcie speed 4:5 5"},
         1,
         "OAM_2 PCIe Link,Link Speed,32.0GT/s,16.0GT/s",
         nullptr,
         "PCIeType",
         "u 5\n"},
        {"code 7",
         4,
         {"set pci_info_2 7"},
         1,
         "OAM_4 PCIe Link,Link Speed,32.0GT/s,Undefined",
         "OAM4_GPU PCIe Abnormal Speed Change. Rated: 32.0GT/s Current: "
         "Undefined",
         "PCIeType",
         "u 7\n"},
        {"OAM 5 width 8",
         5,
         {"set pci_info_3 0xC8"},
         1,
         "OAM_5 PCIe Link,Link Width,16,8",
         "OAM5_GPU PCIe Abnormal Width Change. Rated: 16 Current: 8",
         "PCIeLinkWidth",
         "u 8\n"},
        {"4 abnormal, 1 normal, 4 abnormal",
         2,
         {"pcie speed 4:4 5:1 4:4 5"},
         0,
         nullptr,
         nullptr,
         "PCIeType",
         "u 5\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        for (const std::string& request : c.script)
        {
            gpu(c.oam, request);
        }
        start();
        ASSERT_TRUE(eventually([&] { return hostUp(c.oam); })) << c.name;
        // Without an expected entry there is nothing to wait for. That case rests on the 20
        // readings below, which go beyond the nine its script holds.
        if (c.entries > 0)
        {
            ASSERT_TRUE(eventually([&] { return count(perfChange) > 0; }))
                << daemon_->output();
        }
        // Well past the fifth reading and the end of any script.
        waitSpeedReadings(c.oam, 20);
        const auto found = entries(perfChange);
        // The count covers the whole daemon, so it also shows that the seven healthy GPUs reported
        // nothing.
        ASSERT_EQ(c.entries, found.size());
        if (c.entries > 0)
        {
            EXPECT_EQ(c.args, field(found[0], "REDFISH_MESSAGE_ARGS"));
            // Syslog priority 2 is critical; the throttle entries further down use 4 for a warning
            // and 6 for information.
            EXPECT_EQ("2", field(found[0], "PRIORITY"));
            if (c.message != nullptr)
            {
                EXPECT_NE(std::string::npos,
                          field(found[0], "MESSAGE").find(c.message))
                    << field(found[0], "MESSAGE");
            }
            // The same entry must also be found through the second id field, and again exactly
            // once.
            EXPECT_EQ(1U, entries(perfChange, "REDFISH_NV_MESSAGE_ID").size());
        }
        EXPECT_EQ(c.after, get(c.oam, c.property));
        daemon_.reset(); // before the next script: no reader left
        healthyGpu(c.oam);
    }
}

TEST_F(PoweredLinks, SetBeforeTheFifthReadingIsTheValueJudged)
{
    start();
    // The start-up reads of every property are over once the main thread
    // answers; the link is still normal.
    ASSERT_TRUE(eventually([] { return get(2, "PCIeType") == "u 5\n"; }, 120s))
        << daemon_->output();
    // Then slow readings of a degraded link leave time for the Set between
    // the second and the fifth (about 3 s a speed reading).
    gpu(2, "fault delay get_pci_device_info 1500");
    // The delay is set before the degradation, so readings of code 4 come slowly from the first
    // one on. In the other order several could pass before the Set.
    gpu(2, "set pci_info_2 4");
    // Waits for five calls, which hold two or three speed readings. At least two abnormal ones are
    // therefore still to come before the judged one.
    waitSpeedReadings(2, 2);
    // Writes the degraded code into the stored value. The fifth reading then finds 4 equal to 4
    // and stays silent, although the link is far from its rated 5.
    const auto set = busctl({"--timeout=60", "set-property", service,
                             gpuPath(2), valueInterface, "PCIeType", "u", "4"});
    EXPECT_EQ(0, set.exitCode) << set.output;
    // Used only in the failure message, to show whether the Set arrived too late to matter.
    const size_t atTheSet = speedReadings(2);
    // Two readings before the Set and six after it make at least eight, so the fifth is over and
    // silence is a result and not a matter of timing.
    waitSpeedReadings(2, 6);
    EXPECT_EQ(0U, count(perfChange))
        << "speed readings at the Set's answer: " << atTheSet;
    EXPECT_EQ("u 4\n", get(2, "PCIeType"));
}

TEST_F(PoweredLinks, LinkStillDegradedAfterTheHostDriverReturns)
{
    gpu(2, "set pci_info_2 4");
    start();
    ASSERT_TRUE(eventually([&] { return count(perfChange) == 1; }))
        << daemon_->output();
    gpu(2, "set host down");
    ASSERT_TRUE(eventually([&] { return !hostUp(2); })) << daemon_->output();
    // 4294967294 is 0xFFFFFFFE, the not-available value that replaces the 4 while the host driver
    // is down.
    EXPECT_EQ("u 4294967294\n", get(2, "PCIeType"));
    // Cleared while the host is still down, so that the count below covers only readings made
    // after its return.
    gpu(2, "calllog clear");
    gpu(2, "set host auto");
    ASSERT_TRUE(eventually([&] { return count(perfChange) == 2; }, 60s))
        << daemon_->output();
    // Judged afresh: the fifth reading after the return, not 256 later.
    const size_t after = speedReadings(2);
    EXPECT_GE(after, 5U);
    // The bound leaves room for readings made between the entry and the look at the log, but stays
    // far below the 256 that a wrapped counter would need.
    EXPECT_LT(after, 40U);
    EXPECT_EQ("u 4\n", get(2, "PCIeType"));
    const auto found = entries(perfChange);
    EXPECT_EQ("OAM_2 PCIe Link,Link Speed,32.0GT/s,16.0GT/s",
              field(found.back(), "REDFISH_MESSAGE_ARGS"));
}

TEST_F(PoweredLinks, DeviceInformationValues)
{
    start();
    ASSERT_TRUE(eventually([&] { return hostUp(3); })) << daemon_->output();
    // The reader's first call only arms it: let the monitor make that one.
    ASSERT_TRUE(eventually([] { return speedReadings(3) >= 1; }, 120s))
        << daemon_->output();
    struct Case
    {
        const char* setting; // "gpu 3 set ..."
        const char* property;
        const char* answer;
    };
    // Each answer is the masked part of a raw word. 0xFFC4B3A2 splits from its low byte into 0xA2
    // = 162, 0xB3 = 179 and 0xC4 = 196, while the top byte 0xFF shows up in none of them. 0x48
    // loses 0x40 and leaves 8 lanes.
    const Case cases[] = {
        {"pci_info_0 0x00030201", "PrimaryPCIeBusNum", "u 1\n"},
        {"pci_info_0 0x00030201", "SecondaryPCIeBusNum", "u 2\n"},
        {"pci_info_0 0x00030201", "SubPCIeBusNum", "u 3\n"},
        {"pci_info_0 0xFFC4B3A2", "PrimaryPCIeBusNum", "u 162\n"},
        {"pci_info_0 0xFFC4B3A2", "SecondaryPCIeBusNum", "u 179\n"},
        {"pci_info_0 0xFFC4B3A2", "SubPCIeBusNum", "u 196\n"},
        {"pci_info_1 0xE3", "PCIeDeviceNum", "u 3\n"},
        {"pci_info_4 0xD0", "MaxPCIeLanes", "u 16\n"},
        {"pci_info_4 0x48", "MaxPCIeLanes", "u 8\n"},
        {"pci_info_3 16", "PCIeLinkWidth", "u 16\n"},
        {"pci_info_2 0xF5", "PCIeType", "u 5\n"},
    };
    for (const Case& c : cases)
    {
        gpu(3, std::string("set ") + c.setting);
        // There is no waiting between setting the model and asking: the property read itself has
        // to fetch the new value from the device.
        EXPECT_EQ(c.answer, get(3, c.property)) << c.setting;
    }
    // A failed read of the main thread with the host up: its line, and
    // the not-available value.
    struct Failing
    {
        const char* property;
        const char* line;
    };
    const Failing failing[] = {
        {"PrimaryPCIeBusNum", "Failed to get OAM3 PCIDeviceInfo,index :0\n"},
        {"PCIeDeviceNum", "Failed to get OAM3 PCIDeviceInfo,index :1\n"},
        {"MaxPCIeLanes", "Failed to get OAM3 PCIDeviceInfo,index :4\n"},
    };
    for (const Failing& f : failing)
    {
        // The name after the @ limits the failure to calls of that thread, so a monitor's reading
        // cannot use it up or add a line of its own.
        gpu(3, "fault fail get_pci_device_info 1 5 @gpumetricd");
        // The read itself succeeds on the bus. The failure shows only as 0xFFFFFFFE in the value
        // and as one line in the output.
        EXPECT_EQ("u 4294967294\n", get(3, f.property)) << f.property;
        EXPECT_EQ(1U, occurrences(daemon_->output(), f.line))
            << daemon_->output();
    }
    EXPECT_EQ(std::string::npos, daemon_->output().find("Invalid Input"));
}

TEST_F(PoweredLinks, ThrottleCausesStartAndEnd)
{
    const int oam = 3;
    start();
    ASSERT_TRUE(eventually([&] { return hostUp(oam); })) << daemon_->output();
    // Lets readings without a cause go by first, so that the first step is a change from a known
    // 0.
    waitCalls(oam, alarmsCall, 2);
    struct Step
    {
        const char* name;
        const char* alarms;
        // Totals since the daemon's start, not per step. 0x5 has two bits and gives 2 warnings;
        // 0xF, coming after 0, adds four and gives 6.
        size_t warnings; // totals afterwards
        size_t oks;
        const char* state;
    };
    const Step steps[] = {
        {"0 -> 0x5", "0x5", 2, 0, "u 5\n"},
        {"0x5 -> 0x4", "0x4", 2, 1, "u 4\n"},
        {"0x4 -> 0", "0", 2, 2, "u 0\n"},
        {"high bits only", "0x30", 2, 2, "u 0\n"},
        {"0xF", "0xF", 6, 2, "u 15\n"},
        {"0xF with high bits", "0xFFFFFFFF", 6, 2, "u 15\n"},
    };
    // The steps depend on their order, as each one starts from the state the step before it left
    // behind.
    for (const Step& s : steps)
    {
        SCOPED_TRACE(s.name);
        gpu(oam, std::string("set alarms ") + s.alarms);
        // Where the totals do not change, this holds at once. The three further alarm calls below
        // are then what shows that no extra entry follows.
        ASSERT_TRUE(eventually([&] {
            return count(throttleWarning) == s.warnings &&
                   count(throttleOk) == s.oks;
        })) << count(throttleWarning)
            << " " << count(throttleOk);
        waitCalls(oam, alarmsCall, 3);
        EXPECT_EQ(s.warnings, count(throttleWarning));
        EXPECT_EQ(s.oks, count(throttleOk));
        EXPECT_EQ(s.state, get(oam, "GPUThrottleState"));
    }
    const auto warnings = entries(throttleWarning);
    ASSERT_EQ(6U, warnings.size());
    // Entries of one reading come lowest bit first. The first two belong to 0x5, bits 0 and 2, and
    // the other four to 0xF, bits 0 to 3.
    const char* causes[] = {"VR Hot",        "HBM Over Temp", "VR Hot",
                            "Die Over Temp", "HBM Over Temp", "PWRBRK"};
    for (size_t i = 0; i < warnings.size(); ++i)
    {
        EXPECT_EQ(std::string("OAM_3,throttling due to ") + causes[i],
                  field(warnings[i], "REDFISH_MESSAGE_ARGS"));
        EXPECT_NE(std::string::npos,
                  field(warnings[i], "MESSAGE")
                      .find(std::string("OAM_3 enter into throttle state - ") +
                            causes[i]))
            << field(warnings[i], "MESSAGE");
        EXPECT_EQ("4", field(warnings[i], "PRIORITY"));
    }
    const auto oks = entries(throttleOk);
    ASSERT_EQ(2U, oks.size());
    // The first end is bit 0, lost from 0x5 to 0x4, and the second is bit 2, lost from 0x4 to 0.
    // The arguments name no cause; only the message does.
    EXPECT_EQ("OAM_3,Not Throttling", field(oks[0], "REDFISH_MESSAGE_ARGS"));
    EXPECT_NE(std::string::npos,
              field(oks[0], "MESSAGE")
                  .find("OAM_3 throttle state - VR Hot - deassert"));
    EXPECT_NE(std::string::npos,
              field(oks[1], "MESSAGE")
                  .find("OAM_3 throttle state - HBM Over Temp - deassert"));
    EXPECT_EQ("6", field(oks[0], "PRIORITY"));
    // Six warnings and two ends, each carrying the second id field too.
    EXPECT_EQ(8U, entries(throttleWarning, "REDFISH_NV_MESSAGE_ID").size() +
                      entries(throttleOk, "REDFISH_NV_MESSAGE_ID").size());
}

TEST_F(PoweredLinks, ThrottleFromTheFirstReadingAndAfterAFailedOne)
{
    const int oam = 3;
    // Set before the daemon starts, so that its first judged reading already has all four causes
    // and must report them as starting.
    gpu(oam, "set alarms 0xF");
    start();
    ASSERT_TRUE(eventually([&] { return count(throttleWarning) == 4; }))
        << daemon_->output();
    waitCalls(oam, alarmsCall, 5);
    EXPECT_EQ(4U, count(throttleWarning));
    // Failed reads in between: the next good one is stored silently.
    gpu(oam, "fault fail get_alarms");
    gpu(oam, "set alarms 0x2");
    // The failure has to be seen before it is cleared. Otherwise the monitor might go from 0xF to
    // 0x2 without a failed reading in between.
    ASSERT_TRUE(eventually([&] {
        return occurrences(daemon_->output(),
                           "Failed to get OAM3 GPUThrottleState") > 0;
    })) << daemon_->output();
    gpu(oam, "fault clear");
    waitCalls(oam, alarmsCall, 3);
    EXPECT_EQ("u 2\n", get(oam, "GPUThrottleState"));
    // Against the old 0xF, a value of 0x2 would have ended three causes: 0x1, 0x4 and 0x8. The
    // failed reading made the previous state unknown, so neither total moves.
    EXPECT_EQ(4U, count(throttleWarning));
    EXPECT_EQ(0U, count(throttleOk));
}

TEST_F(PoweredLinks, OneEntryPerTransitionUnderTightReads)
{
    // Has to stay a constant initialised on the spot: some lambdas below use it without capturing
    // it.
    const int oam = 1;
    start();
    ASSERT_TRUE(eventually([&] { return hostUp(oam); })) << daemon_->output();
    std::atomic<bool> stop{false};
    std::atomic<size_t> reads{0};
    auto reader = [&](const char* property) {
        // Each reader thread has its own connection and proxy, so the two share nothing but the
        // atomics.
        auto bus = sdbus::createSystemBusConnection();
        auto proxy = sdbus::createProxy(*bus, service, gpuPath(oam));
        while (!stop.load())
        {
            try
            {
                proxy->getProperty(property).onInterface(valueInterface);
                // Reached only when the read did not throw. Errors are swallowed so that a reader
                // goes on until it is stopped.
                ++reads;
            }
            catch (const sdbus::Error&)
            {}
        }
    };
    // Both properties must show their normal values before the load starts, so that round 1 begins
    // from a rated link and no throttle cause.
    ASSERT_TRUE(eventually([] { return get(oam, "PCIeType") == "u 5\n"; }));
    ASSERT_TRUE(
        eventually([] { return get(oam, "GPUThrottleState") == "u 0\n"; }));
    // From here to the joins the test body itself may use only EXPECT. A failing ASSERT would
    // return with the threads still joinable, and destroying them would end the whole test
    // program.
    std::thread speed(reader, "PCIeType");
    std::thread throttle(reader, "GPUThrottleState");
    for (int round = 1; round <= 3; ++round)
    {
        gpu(oam, "set alarms 1");
        gpu(oam, "set pci_info_2 3");
        // Totals must equal the round number exactly, so a change that the monitor and a tight
        // reader both reported would keep this from becoming true.
        EXPECT_TRUE(eventually([&] {
            return count(throttleWarning) == static_cast<size_t>(round) &&
                   count(perfChange) == static_cast<size_t>(round);
        })) << round;
        gpu(oam, "set alarms 0");
        gpu(oam, "set pci_info_2 5");
        EXPECT_TRUE(eventually([&] {
            return count(throttleOk) == static_cast<size_t>(round);
        })) << round;
        // The normal speed has been stored before the next round.
        waitSpeedReadings(oam, 4);
    }
    // Further readings after the last change give a late duplicate time to appear before the final
    // counts.
    waitCalls(oam, alarmsCall, 3);
    stop = true;
    speed.join();
    throttle.join();
    // Shows that the readers did put load on the daemon; without it the exact counts below would
    // say little.
    EXPECT_GT(reads.load(), 50U);
    EXPECT_EQ(3U, count(throttleWarning));
    EXPECT_EQ(3U, count(throttleOk));
    EXPECT_EQ(3U, count(perfChange));
}

// bootwright stopped for 30 s, as a hung peer looks: the monitors go on
// with the base power last known (a throttle cause starting meanwhile is
// reported), and the GPU objects answer at once.
TEST_F(PoweredLinks, MonitorsGoOnWhileBootwrightIsHeld)
{
    const int oam = 3;
    start();
    ASSERT_TRUE(eventually([&] { return hostUp(oam); })) << daemon_->output();
    // The no-cause state is stored before the hold begins, so the cause raised later is a change
    // from a known state.
    waitCalls(oam, alarmsCall, 2);
    const int bootwright = testing_board::boardPid("UBB_PID_bootwright");
    ASSERT_NE(0, bootwright);
    testing_board::PeerHold hold({bootwright});
    // Every cycle's read of the power state now meets the hold.
    std::this_thread::sleep_for(2s);
    // Raised only after the hold has begun, so the report cannot come from a cycle that still got
    // an answer.
    gpu(oam, "set alarms 0x1");
    bool reported = false;
    const auto slowest = hold.probeUntil(30s, [&] {
        // Both the property and its entry must be there in the same probe. Once that has happened
        // the result sticks, and the short circuit skips further reads.
        reported = reported || (get(oam, "GPUThrottleState") == "u 1\n" &&
                                count(throttleWarning) == 1);
    });
    // The hold ends before the checks, so bootwright is already running again when they are made.
    hold.end();
    std::cout << "slowest read while bootwright was held: " << slowest.count()
              << " ms" << std::endl;
    EXPECT_LT(slowest, testing_board::answeredBesideAHeldPeer);
    EXPECT_TRUE(reported) << daemon_->output();
    EXPECT_EQ(0U, occurrences(daemon_->output(), "suspended"))
        << daemon_->output();
}

} // namespace
