// fusewarden against the simulated board's eight RMs: discovery, the CTF
// and eFuse events, the D-Bus methods with their register writes, and
// programming an image end to end.

#include "board_test.hpp"
#include "control_client.hpp"
#include "fusewarden_testing.hpp"
#include "process.hpp"
#include "time.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

namespace
{

using namespace std::chrono_literals;
using testing_board::busctl;
using testing_board::Daemon;
using namespace fusewarden_testing;

constexpr unsigned rmBus[8] = {5, 6, 7, 8, 9, 10, 11, 0};
// Where the simulated RMs keep their areas.
constexpr unsigned qz700 = 0x1000;

std::string bin(const std::string& rel)
{
    return testing_board::buildPath(rel);
}

void setReg(unsigned oam, unsigned reg, unsigned value)
{
    ubbsim::control("reg set " + std::to_string(rmBus[oam]) + " 0x56 " +
                    std::to_string(reg) + " " + std::to_string(value));
}

unsigned getReg(unsigned oam, unsigned reg)
{
    return std::stoul(ubbsim::control("reg get " + std::to_string(rmBus[oam]) +
                                      " 0x56 " + std::to_string(reg))
                          .substr(0),
                      nullptr, 0);
}

void setPower(const std::string& property, const std::string& value)
{
    ASSERT_EQ(busctl({"set-property", "xyz.openbmc_project.Bootwright",
                      "/xyz/openbmc_project/Bootwright",
                      "xyz.openbmc_project.Bootwright.Power_Status", property,
                      "s", value})
                  .exitCode,
              0);
}

std::vector<std::string> events(const std::string& id)
{
    std::vector<std::string> args;
    for (const auto& e :
         testing_board::journal({"REDFISH_NV_MESSAGE_ID=" + id}))
    {
        args.push_back(e["REDFISH_MESSAGE_ARGS"].get<std::string>());
    }
    return args;
}

using testing_board::eventually;

// The RM registers the monitor's passes read: the CTF pin first, the eFuse
// state once the base power reads off.
constexpr unsigned ctfStatus = qz700 + 0x06;
constexpr unsigned efuseStatus = qz700 + 0x0B;

// Returns once the monitor has read register reg of OAM oam's RM in count
// passes that began after the call, whatever the monitor's pace: a pass
// that read it has acted on what was set before (the board answers each
// transaction whole, after the trace is cleared), and with two, the first
// pass is over, its events sent.
void passesRead(unsigned oam, unsigned reg, unsigned count = 2)
{
    const std::string trace = "trace " + std::to_string(rmBus[oam]) + " 0x56";
    char read[16];
    std::snprintf(read, sizeof read, "w %02x %02x, r", (reg >> 8) & 0xFF,
                  reg & 0xFF);
    for (unsigned n = 0; n < count; ++n)
    {
        ubbsim::control(trace + " clear");
        ASSERT_TRUE(eventually(
            [&] {
                return ubbsim::control(trace).find(read) != std::string::npos;
            },
            120s))
            << "no read of " << read << " on OAM " << oam;
    }
}

std::string hashReply(unsigned oam)
{
    return busctl({"call", "xyz.openbmc_project.rm",
                   "/xyz/openbmc_project/rm/Ctrl", "xyz.openbmc_project.rmIntf",
                   "GetSHA256HASH", "u", std::to_string(oam)})
        .output;
}

// "(bay) true 32 18 52 ..." for a sha256sum digest.
std::string expectedHashReply(const std::string& digestHex)
{
    std::string reply = "(bay) true 32";
    for (size_t i = 0; i < 64; i += 2)
    {
        reply += " " + std::to_string(
                           std::stoul(digestHex.substr(i, 2), nullptr, 16));
    }
    return reply + "\n";
}

// Board powered to standby, base off; bootwright's status from the
// stand-in, fusewarden's daemon polling every 100 ms.
class StandbyBoard : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        installPasswords();
        bootwright =
            new Daemon({bin("common/bootwright_standin"), "On", "Off"});
        ASSERT_TRUE(bootwright->waitForName("xyz.openbmc_project.Bootwright"));
        daemon =
            new Daemon({bin("fusewarden/fusewarden")}, {"UBB_TIME_SCALE=0.05"});
        ASSERT_TRUE(daemon->waitForName("xyz.openbmc_project.rm"));
        ASSERT_TRUE(eventually(
            [] { return count(daemon->output(), "RM FuncArea: ") == 8; }));
    }
    static void TearDownTestSuite()
    {
        delete daemon;
        delete bootwright;
    }
    void TearDown() override
    {
        setPower("BasePowerStatus", "Off");
    }

    static inline Daemon* bootwright = nullptr;
    static inline Daemon* daemon = nullptr;
};

TEST_F(StandbyBoard, DiscoversAndLogsTheAreasOfAllEightRms)
{
    const std::string out = daemon->output();
    EXPECT_NE(out.find("OAM present: ff"), std::string::npos);
    for (int n = 0; n < 8; ++n)
    {
        EXPECT_NE(out.find("##### RM" + std::to_string(n) + " #####"),
                  std::string::npos);
    }
    EXPECT_EQ(count(out, "RM FuncArea: ANALOG_COMPARATOR=0x0f80 "
                         "DIRECT_IO=0x0e80 GLOBAL_INFO=0x0b00 "
                         "GPU_CONFIG=0x1043 POWER_SEQUENCER=0x0f00 "
                         "QZ700=0x1000 REMOTE_UPDATE=0x0c00 SIGOUT=0x0b40 "
                         "TOOLS_NVM=0x0e00 "),
              8U);
}

TEST_F(StandbyBoard, OneCtfEventPerFaultOccurrence)
{
    const std::string id =
        "ResourceEvent.1.2.1.TemperatureAssertCriticalFaultOEM";
    setReg(3, ctfStatus, 1);
    ASSERT_TRUE(eventually([&] { return events(id).size() == 1; }, 120s));
    passesRead(3, ctfStatus); // fault still there
    setReg(3, ctfStatus, 2);  // no change
    passesRead(3, ctfStatus);
    EXPECT_EQ(events(id), std::vector<std::string>{"OAM_3"});
    setReg(3, ctfStatus, 0);
    passesRead(3, ctfStatus, 1); // the fault's end is seen
    setReg(3, ctfStatus, 1);
    EXPECT_TRUE(eventually([&] { return events(id).size() == 2; }, 120s));
    setReg(3, ctfStatus, 0);
}

TEST_F(StandbyBoard, EfuseCheckRunsOnlyWhileBasePowerIsOff)
{
    const std::string id =
        "ResourceEvent.1.2.1.ResourceStatusChangedCriticalOEM";
    setPower("BasePowerStatus", "On");
    // A pass that read the base power before the switch may still be
    // checking the eFuses: the fault comes once a pass has begun after it
    // (a pass reads the CTF pins before the base power).
    passesRead(5, ctfStatus, 1);
    setReg(5, efuseStatus, 0x80);
    passesRead(5, ctfStatus);
    EXPECT_TRUE(events(id).empty());
    setPower("BasePowerStatus", "Off");
    ASSERT_TRUE(eventually([&] { return !events(id).empty(); }, 120s));
    EXPECT_EQ(events(id),
              std::vector<std::string>{"OAM_5 eFuse state,Critical"});
    setReg(5, efuseStatus, 0);
}

// bootwright stops answering (its process stopped, as a hung peer looks on
// a board): the monitor goes on from the power state bootwright last told,
// and a critical temperature fault on OAM 4 is reported as soon as without
// the hold.
TEST_F(StandbyBoard, CtfIsReportedWhileBootwrightIsStopped)
{
    const std::string id =
        "ResourceEvent.1.2.1.TemperatureAssertCriticalFaultOEM";
    const auto oam4Events = [&] {
        const auto all = events(id);
        return std::count(all.begin(), all.end(), "OAM_4");
    };
    // The real time from the pin's rise to its event; the pin is then
    // cleared and the clear seen, so the next rise is a new fault.
    const auto reportTime = [&] {
        const auto before = oam4Events();
        const auto raised = std::chrono::steady_clock::now();
        setReg(4, ctfStatus, 1);
        EXPECT_TRUE(
            eventually([&] { return oam4Events() == before + 1; }, 120s));
        const auto took = std::chrono::steady_clock::now() - raised;
        setReg(4, ctfStatus, 0);
        passesRead(4, ctfStatus);
        return std::chrono::duration_cast<std::chrono::milliseconds>(took);
    };
    const auto alone = reportTime();
    ASSERT_EQ(0, ::kill(bootwright->pid(), SIGSTOP));
    const auto held = reportTime();
    ::kill(bootwright->pid(), SIGCONT);
    std::cout << "CTF on OAM 4 reported in " << alone.count() << " ms alone, "
              << held.count() << " ms with bootwright stopped\n";
    EXPECT_LT(held, alone + 5s);
}

// Writes of a trace, each as "w .. .." text.
std::vector<std::string> writesOf(const std::string& trace)
{
    std::vector<std::string> writes;
    size_t at = 0;
    while (at < trace.size())
    {
        size_t end = trace.find("; ", at);
        std::string t = trace.substr(
            at, end == std::string::npos ? std::string::npos : end - at);
        if (t.rfind("w ", 0) == 0 && t.find(", r") == std::string::npos)
        {
            writes.push_back(t);
        }
        if (end == std::string::npos)
        {
            break;
        }
        at = end + 2;
    }
    return writes;
}

TEST_F(StandbyBoard, EnableAndDisableWriteTheSequencerSteps)
{
    const std::string bus = std::to_string(rmBus[2]);
    ubbsim::control("trace " + bus + " 0x56 clear");
    auto call = [](const std::string& method) {
        return busctl({"call", "xyz.openbmc_project.rm",
                       "/xyz/openbmc_project/rm/Ctrl",
                       "xyz.openbmc_project.rmIntf", method, "u", "2"});
    };
    EXPECT_EQ(call("EnableIBCEfuse").output, "b true\n");
    EXPECT_EQ(getReg(2, 0xFF10), 1U); // eFuse EN
    EXPECT_EQ(getReg(2, 0xFF11), 1U); // IBC EN
    EXPECT_EQ(call("DisableIBCEfuse").output, "b true\n");
    EXPECT_EQ(getReg(2, 0xFF10), 0U);
    EXPECT_EQ(getReg(2, 0xFF11), 0U);
    const std::vector<std::string> expected = {
        "w 0f 05 00 00 00 00", "w 0f 0d 03",          "w 0f 05 00 00 00 02",
        "w 0f 0d 03",          "w 0f 05 00 00 00 00", "w 0f 0d 03",
        "w 0f 05 00 00 00 01", "w 0f 0d 03",
    };
    EXPECT_EQ(writesOf(ubbsim::control("trace " + bus + " 0x56 writes")),
              expected);
    EXPECT_NE(daemon->output().find("disabled Efuse EN on RM2"),
              std::string::npos);
}

TEST_F(StandbyBoard, ANonRootCallerSwitchesNothing)
{
    const std::string bus = std::to_string(rmBus[2]);
    ubbsim::control("trace " + bus + " 0x56 clear");
    auto r = common::process::run(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
         "busctl", "--system", "--timeout=5", "call", "xyz.openbmc_project.rm",
         "/xyz/openbmc_project/rm/Ctrl", "xyz.openbmc_project.rmIntf",
         "EnableIBCEfuse", "u", "2"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(getReg(2, 0xFF10), 0U);
    EXPECT_EQ(getReg(2, 0xFF11), 0U);
    EXPECT_TRUE(
        writesOf(ubbsim::control("trace " + bus + " 0x56 writes")).empty());
}

TEST_F(StandbyBoard, CorruptFruListsFailDiscoveryCleanly)
{
    setReg(1, 0xFF03, 1); // cycles under 16-bit arithmetic
    setReg(2, 0xFF03, 2); // ends after its first record
    auto r = busctl({"call", "xyz.openbmc_project.rm",
                     "/xyz/openbmc_project/rm/Ctrl",
                     "xyz.openbmc_project.rmIntf", "UpdateAllFuncAreaAddr"});
    EXPECT_EQ(r.output, "b true\n");
    EXPECT_TRUE(eventually([] {
        return daemon->output().find(
                   "MultiRecord list runs past the end of the FRU space") !=
               std::string::npos;
    }));
    EXPECT_NE(daemon->output().find("Error reading Multirecord Area Starting "
                                    "Offset (RM_I2C_ADDR 0x05)"),
              std::string::npos);
    setReg(1, 0xFF03, 0);
    setReg(2, 0xFF03, 0);
    busctl({"call", "xyz.openbmc_project.rm", "/xyz/openbmc_project/rm/Ctrl",
            "xyz.openbmc_project.rmIntf", "UpdateAllFuncAreaAddr"});
}

class ProgrammingRun : public StandbyBoard
{
  protected:
    std::string image = "/tmp/rm-image.fnl";
    std::string digest;

    void SetUp() override
    {
        std::ofstream out(image, std::ios::binary);
        for (int i = 0; i < 4 * 256; ++i)
        {
            out.put(static_cast<char>(i * 31 + i / 256));
        }
        out.close();
        auto sum = common::process::run({"sha256sum", image});
        digest = sum.output.substr(0, 64);
    }

    // At the board's own pace: the tool gives a busy RM five seconds, which
    // a faster clock shrinks below what a loaded machine needs for the
    // RM's few status reads.
    int runTool()
    {
        Daemon tool({bin("fusewarden/fusewarden"), image, "0x01020304"},
                    {"UBB_TIME_SCALE=1"});
        int status = tool.waitExit(120s);
        toolOutput = tool.output();
        toolPid = tool.pid();
        return status;
    }
    std::string toolOutput;
    int toolPid = -1;
};

TEST_F(ProgrammingRun, ProgramsAllEightAndTheirDigestsMatchTheImage)
{
    ASSERT_EQ(runTool(), 0);
    std::vector<std::string> expected;
    for (unsigned n = 0; n < 8; ++n)
    {
        const std::string rm = "RM_" + std::to_string(n);
        expected.push_back("OpenBMC.0.2.0.FirmwareUpdateStarted " + rm +
                           ",0x01020304");
        expected.push_back("Update.1.0.1.ApplyingOnComponent " + image + "," +
                           rm);
        expected.push_back("OpenBMC.0.2.0.FirmwareProgrammingFinished " + rm);
        expected.push_back("Update.1.0.1.UpdateSuccessful " + rm + "," + image);
        EXPECT_EQ(hashReply(n), expectedHashReply(digest)) << rm;
        EXPECT_EQ(getReg(n, 0xFF12), 4U); // four blocks accepted
    }
    EXPECT_EQ(eventIds(toolPid), expected);
}

TEST_F(ProgrammingRun, AnUnreadableImageExits255AndStartsNoUpdate)
{
    for (unsigned n = 0; n < 8; ++n)
    {
        ubbsim::control("trace " + std::to_string(rmBus[n]) + " 0x56 clear");
    }
    image = "/tmp/no-such-rm-image";
    EXPECT_EQ(runTool(), 255);
    for (unsigned n = 0; n < 8; ++n)
    {
        // Discovery unlocks the block; the update password never goes out.
        for (const auto& w : writesOf(ubbsim::control(
                 "trace " + std::to_string(rmBus[n]) + " 0x56 writes")))
        {
            EXPECT_EQ(w.rfind("w 0c 12", 0), std::string::npos) << n;
        }
    }
}

TEST_F(ProgrammingRun, RejectedOrStuckDevicesFailAloneAndTheRunStillEndsZero)
{
    setReg(4, 0xFF00, 0x01); // authentication fails
    setReg(6, 0xFF01, 2);    // the second block is rejected
    setReg(0, 0xFF02, 0xFF); // busy for ever
    const size_t before = events("Update.1.0.1.ApplyFailed").size();
    EXPECT_EQ(runTool(), 0);
    setReg(4, 0xFF00, 0);
    setReg(6, 0xFF01, 0);
    setReg(0, 0xFF02, 3);
    auto failed = events("Update.1.0.1.ApplyFailed");
    ASSERT_EQ(failed.size(), before + 3);
    EXPECT_EQ(failed[before], image + ",RM_0");
    EXPECT_EQ(failed[before + 1], image + ",RM_4");
    EXPECT_EQ(failed[before + 2], image + ",RM_6");
    EXPECT_NE(toolOutput.find("Erase fail: the RM stays busy"),
              std::string::npos);
    EXPECT_NE(toolOutput.find("authentication status 0x1"), std::string::npos);
    EXPECT_NE(toolOutput.find("Error Code: 0x1c"), std::string::npos);
    EXPECT_EQ(getReg(6, 0xFF12), 1U); // stopped at the rejected block
    EXPECT_NE(toolOutput.find("OAM4 Update fail."), std::string::npos);
}

// A board at standby whose password file others can read: fusewarden
// refuses the file and says once that it has no unlock password, however
// often its passes reach the RMs (eight times a pass, a pass every 100 ms
// here).
TEST(PasswordFileOpenToOthers, NoUnlockPasswordIsSaidOnce)
{
    installPasswords();
    ASSERT_EQ(0, chmod(passwordFile.c_str(), 0644));
    Daemon bootwright({bin("common/bootwright_standin"), "On", "Off"});
    ASSERT_TRUE(bootwright.waitForName("xyz.openbmc_project.Bootwright"));
    Daemon fw({bin("fusewarden/fusewarden")}, {"UBB_TIME_SCALE=0.05"});
    ASSERT_TRUE(fw.waitForName("xyz.openbmc_project.rm"));
    const std::string line = "No RM unlock password (";
    ASSERT_TRUE(eventually([&] { return count(fw.output(), line) > 0; }))
        << fw.output();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(1U, count(fw.output(), line)) << fw.output();
    EXPECT_EQ(1U, count(fw.output(), line + passwordFile +
                                         " is not taken as root's: readable "
                                         "by group or others (mode 0644))"))
        << fw.output();
    installPasswords();
}

} // namespace
