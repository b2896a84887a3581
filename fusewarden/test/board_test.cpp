// fusewarden in the board environment without devices answering: the
// command line, the events of the tool, the daemon's power polling and the
// D-Bus service with its access check.

#include "board_test.hpp"

#include "fusewarden_testing.hpp"
#include "process.hpp"
#include "time.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace
{

using namespace std::chrono_literals;
using testing_board::busctl;
using testing_board::Daemon;
using namespace fusewarden_testing;

std::string fusewarden()
{
    return testing_board::buildPath("fusewarden/fusewarden");
}

std::string standin()
{
    return testing_board::buildPath("common/bootwright_standin");
}

// Waits until the daemon's output holds text.
bool waitForOutput(Daemon& d, const std::string& text)
{
    // The output comes from another process, so a single look could be too early; the search is
    // repeated on fresh output instead.
    return testing_board::eventually(
        [&] { return d.output().find(text) != std::string::npos; });
}

// Each test gets the password file anew, because one of them deletes it. The image is 600 bytes of
// filler: it only has to be readable, as no device answers to receive it.
class ToolWithoutDevices : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        installPasswords();
        std::ofstream(image, std::ios::binary) << std::string(600, 'x');
    }
    std::string image = "/tmp/fusewarden-test.fnl";
};

// Three arguments after the program name are one too many. The tool prints its message, still
// exits with 0 and sends no event.
TEST_F(ToolWithoutDevices, MoreThanTwoArgumentsIsRefusedWithStatusZero)
{
    Daemon tool({fusewarden(), "a", "b", "c"});
    EXPECT_EQ(tool.waitExit(), 0);
    EXPECT_NE(tool.output().find("Command Invalide"), std::string::npos);
    EXPECT_TRUE(eventIds(tool.pid()).empty());
}

// The image fails on the first RM and ends the run, so RM_1 to RM_7 have no events. The version
// argument adds the outer pair, FirmwareUpdateStarted and FirmwareUpdateFailed, around the Apply
// events.
TEST_F(ToolWithoutDevices, UnreadableImageExits255AfterTheFailureEvents)
{
    Daemon tool({fusewarden(), "/tmp/no-such-image", "0x01020304"});
    EXPECT_EQ(tool.waitExit(), 255);
    EXPECT_NE(tool.output().find("Fail to read image"), std::string::npos);
    const std::vector<std::string> expected = {
        "OpenBMC.0.2.0.FirmwareUpdateStarted RM_0,0x01020304",
        "Update.1.0.1.ApplyingOnComponent /tmp/no-such-image,RM_0",
        "Update.1.0.1.ApplyFailed /tmp/no-such-image,RM_0",
        "OpenBMC.0.2.0.FirmwareUpdateFailed RM_0,0x01020304",
    };
    EXPECT_EQ(eventIds(tool.pid()), expected);
}

TEST_F(ToolWithoutDevices, NoRmAnsweringGivesEightNotPresentAndStatusZero)
{
    // An absent version argument and an empty one must behave alike, so both command lines are
    // held to the same expectations.
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{""}})
    {
        std::vector<std::string> argv{fusewarden(), image};
        argv.insert(argv.end(), extra.begin(), extra.end());
        Daemon tool(argv);
        ASSERT_EQ(tool.waitExit(), 0);
        std::vector<std::string> expected;
        // Each absent RM yields an Applying event followed by its failure, 16 events in all. The
        // whole list is compared, so an extra event or a changed order fails as well.
        for (int n = 0; n < 8; ++n)
        {
            const std::string rm = "RM_" + std::to_string(n);
            expected.push_back("Update.1.0.1.ApplyingOnComponent " + image +
                               "," + rm);
            expected.push_back("Update.1.0.1.ApplyFailed " + image + "," + rm);
            EXPECT_NE(tool.output().find("OAM" + std::to_string(n) +
                                         " is not present"),
                      std::string::npos);
        }
        // No version text: no FirmwareUpdateStarted/Failed.
        EXPECT_EQ(eventIds(tool.pid()), expected);
    }
}

// Without passwords the tool stops before the first event, although the image and the version are
// good. Exit status 1 sets this apart from the 255 of an unreadable image.
TEST_F(ToolWithoutDevices, MissingPasswordFileFailsClosed)
{
    std::filesystem::remove(passwordFile);
    Daemon tool({fusewarden(), image, "0x01020304"});
    EXPECT_EQ(tool.waitExit(), 1);
    EXPECT_NE(tool.output().find("RM password settings unusable"),
              std::string::npos);
    EXPECT_TRUE(eventIds(tool.pid()).empty());
}

// Shortens the daemon's polling intervals, so that half a second of waiting covers several passes.
const std::vector<std::string> fastTime = {"UBB_TIME_SCALE=0.05"};

// Standby power known off: no device is touched.  Standby on: one presence
// read (it fails without a board: all present) and one discovery of all
// eight RMs.  No bootwright at all: the power state is unknown, not off, and
// the critical-temperature checks still run, with the same presence read
// and discovery.
TEST(DaemonPowerPolling, StandbyOffTouchesNothingAndNoBootwrightBlindsNothing)
{
    installPasswords();
    // RM7 is the last heading, so waiting for it means the discovery has reached the end. The mask
    // ff has one bit set for each of the eight RMs. The exact count of 8 then shows that only one
    // discovery has run so far.
    const auto discoveredAll = [](Daemon& fw) {
        EXPECT_TRUE(waitForOutput(fw, "##### RM7 #####")) << fw.output();
        EXPECT_NE(fw.output().find("OAM present: ff"), std::string::npos);
        // RM7's function areas are printed after its heading.
        EXPECT_TRUE(testing_board::eventually(
            [&] { return count(fw.output(), "RM FuncArea: ") >= 8U; }));
        EXPECT_EQ(count(fw.output(), "RM FuncArea: "), 8U);
    };
    {
        // The inner scope destroys this Daemon object before the second one below asks for the
        // same bus name.
        Daemon fw({fusewarden()}, fastTime);
        ASSERT_TRUE(fw.waitForName("xyz.openbmc_project.rm"));
        discoveredAll(fw);
        EXPECT_TRUE(fw.running());
        EXPECT_NE(fw.output().find("main() started"), std::string::npos);
    }
    // Has to own its name before fusewarden starts, so that the first poll already reads Off and
    // not an unknown state.
    Daemon bootwright({standin(), "Off", "Off"});
    ASSERT_TRUE(bootwright.waitForName("xyz.openbmc_project.Bootwright"));
    Daemon fw({fusewarden()}, fastTime);
    ASSERT_TRUE(fw.waitForName("xyz.openbmc_project.rm"));
    // Something that must not happen cannot be polled for, so the test lets a fixed time pass and
    // then looks for traces of device access.
    std::this_thread::sleep_for(500ms); // about five passes
    EXPECT_EQ(fw.output().find("OAM present"), std::string::npos);
    EXPECT_EQ(fw.output().find("#####"), std::string::npos);

    // The switch to On reaches the daemon that is already running. It has printed no discovery
    // yet, so the count of 8 in discoveredAll starts from zero.
    ASSERT_EQ(busctl({"set-property", "xyz.openbmc_project.Bootwright",
                      "/xyz/openbmc_project/Bootwright",
                      "xyz.openbmc_project.Bootwright.Power_Status",
                      "StandbyPowerStatus", "s", "On"})
                  .exitCode,
              0);
    discoveredAll(fw);
}

// One daemon serves the whole suite: it starts before the first test and is deleted after the
// last. Its output keeps growing across the tests.
class RmServiceWithoutDevices : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        installPasswords();
        daemon = new Daemon({fusewarden()});
        ASSERT_TRUE(daemon->waitForName("xyz.openbmc_project.rm"));
    }
    static void TearDownTestSuite()
    {
        delete daemon;
    }

    // args holds the busctl type signature followed by the values, such as {"u", "8"} for one
    // unsigned integer; a method without parameters gets an empty list.
    static testing_board::BusctlResult call(const std::string& method,
                                            std::vector<std::string> args)
    {
        std::vector<std::string> argv{"call", "xyz.openbmc_project.rm",
                                      "/xyz/openbmc_project/rm/Ctrl",
                                      "xyz.openbmc_project.rmIntf", method};
        argv.insert(argv.end(), args.begin(), args.end());
        return busctl(argv);
    }

    static Daemon* daemon;
};
Daemon* RmServiceWithoutDevices::daemon = nullptr;

// reply is the text busctl prints, the type signature before the values: "(bay) false 0" is a
// struct of a false boolean and a byte array of length 0. logged is what the daemon must have
// printed.
struct ReplyCase
{
    std::string method;
    std::vector<std::string> args;
    std::string reply;
    std::string logged;
};

TEST_F(RmServiceWithoutDevices, MethodsReplyAsDocumented)
{
    // Channels 8 and 9 lie just outside 0 to 7 and are refused by number; channels 2 and 3 are
    // valid but fail at the device.
    const ReplyCase cases[] = {
        {"EnableIBCEfuse", {"u", "8"}, "b false", "no such RM channel 8"},
        {"DisableIBCEfuse", {"u", "9"}, "b false", "no such RM channel 9"},
        {"GetSHA256HASH", {"u", "8"}, "(bay) false 0", "no such RM channel 8"},
        {"GetSHA256HASH",
         {"u", "3"},
         "(bay) false 0",
         "Failed to Get RM HAS for RM channel 3"},
        {"EnableIBCEfuse",
         {"u", "2"},
         "b false",
         "Cannot probe the RM POWER_SEQUENCER address on OAM2"},
        {"UpdateAllFuncAreaAddr", {}, "b true", "##### RM7 #####"},
    };
    for (const auto& c : cases)
    {
        auto r = call(c.method, c.args);
        // A failed operation is still a successful D-Bus call: busctl exits with 0 and the failure
        // shows only in the false of the reply.
        EXPECT_EQ(r.exitCode, 0) << c.method << " " << r.output;
        EXPECT_EQ(r.output, c.reply + "\n") << c.method;
        EXPECT_TRUE(waitForOutput(*daemon, c.logged)) << c.logged;
    }
}

TEST_F(RmServiceWithoutDevices, ABadArgumentIsAnErrorReply)
{
    // The method takes an unsigned integer, so a string signature has to end in a D-Bus error,
    // which busctl turns into a nonzero status.
    auto r = call("EnableIBCEfuse", {"s", "2"});
    EXPECT_NE(r.exitCode, 0);
}

TEST_F(RmServiceWithoutDevices, NonRootCallersAreRefused)
{
    for (const char* method :
         {"EnableIBCEfuse", "DisableIBCEfuse", "GetSHA256HASH"})
    {
        // setpriv drops the user, the group and the supplementary groups before busctl connects,
        // so the service sees uid 65534. Channel 1 is valid, which leaves the caller as the reason
        // for the refusal.
        auto r = common::process::run(
            {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
             "busctl", "--system", "--timeout=5", "call",
             "xyz.openbmc_project.rm", "/xyz/openbmc_project/rm/Ctrl",
             "xyz.openbmc_project.rmIntf", method, "u", "1"});
        EXPECT_NE(r.exitCode, 0) << method;
        // Leaving out the first letter matches both "Access" and "access" in the error text.
        EXPECT_NE(r.output.find("ccess"), std::string::npos) << r.output;
    }
    // This method takes no argument, so it cannot share the loop above, which passes "u" and "1".
    auto all = common::process::run(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
         "busctl", "--system", "--timeout=5", "call", "xyz.openbmc_project.rm",
         "/xyz/openbmc_project/rm/Ctrl", "xyz.openbmc_project.rmIntf",
         "UpdateAllFuncAreaAddr"});
    EXPECT_NE(all.exitCode, 0);
    // Introspection stays open.
    auto intro = common::process::run(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
         "busctl", "--system", "--timeout=5", "introspect",
         "xyz.openbmc_project.rm", "/xyz/openbmc_project/rm/Ctrl"});
    EXPECT_EQ(intro.exitCode, 0) << intro.output;
}

} // namespace
