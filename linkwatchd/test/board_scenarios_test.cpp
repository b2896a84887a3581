// linkwatchd on the simulated board with bootwright, sensorwatchd and the
// platform stand-ins serving (serve-board with UBB_LINKWATCHD=0 and a
// scaled clock): each test starts its own linkwatchd and watches it as a
// user would, through busctl, the retimer models and the journal.

#include "board_fixture.hpp"

#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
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

// One daemon run carries all the checks: startup log lines, version properties, polled readings,
// then the object tree. The readings need eventually, since a sensor can be queried before its
// first poll has filled it in.
TEST_F(PoweredBoard, MainRoad)
{
    // Set before the start and well above the 40 and 41 that retimers 0 and 1 read by default, so
    // retimer 5 alone decides RETIMER_MAX_TEMP. The half degree also shows a reading that was
    // rounded on its way to the bus.
    board("retimer 5 temp 71.5");
    startAndSetUp();
    EXPECT_EQ(testing_board::occurrences(output(), "Init device success"), 8U);
    EXPECT_NE(output().find("faultward confirms all OAMs are stable after 16 "
                            "seconds, proceeding with power on"),
              std::string::npos);
    const std::string version = "/xyz/openbmc_project/RetimerSDK/Version";
    for (int n = 0; n < 8; ++n)
    {
        const std::string p = "RETIMER" + std::to_string(n);
        // The string is busctl's own rendering: type letter, quoted value, newline. The model
        // numbers firmware by retimer, so RETIMER3 must give 2.5.103 and a mixed-up index fails
        // here; the SDK version is the same for all eight and cannot show that.
        EXPECT_EQ(get(version, "xyz.openbmc_project.Retimer.Version",
                      p + "_FWVersion"),
                  "s \"FW Version: 2.5." + std::to_string(100 + n) + "\"\n");
        EXPECT_EQ(get(version, "xyz.openbmc_project.Retimer.Version",
                      p + "_SDKVersion"),
                  "s \"SDK Version: 2.14.0-sim\"\n");
    }
    EXPECT_TRUE(eventually(
        [] { return valueIs(temperature + "RETIMER_5_TEMP", 71.5); }));
    EXPECT_TRUE(
        eventually([] { return valueIs(temperature + "RETIMER_0_TEMP", 40); }));
    EXPECT_TRUE(eventually(
        [] { return valueIs(temperature + "RETIMER_MAX_TEMP", 71.5); }));
    // Rate and width are taken from what the last state poll left, on timers of their own, so the
    // three readings may arrive at different moments and each has its own wait.
    EXPECT_TRUE(eventually(
        [] { return valueIs(utilization + "RETIMER_0_LINK_STATE", 6); }));
    EXPECT_TRUE(eventually(
        [] { return valueIs(utilization + "RETIMER_0_LINK_RATE", 5); }));
    EXPECT_TRUE(eventually(
        [] { return valueIs(utilization + "RETIMER_0_LINK_WIDTH", 16); }));

    auto objects = busctl({"call", service, "/xyz/openbmc_project/sensors",
                           "org.freedesktop.DBus.ObjectManager",
                           "GetManagedObjects", "--json=short"});
    ASSERT_EQ(objects.exitCode, 0) << objects.output;
    // The opening quote and the trailing slash restrict the count to quoted object paths below the
    // sensors root. The same total of 50 for the Fatal interface then matches one per sensor.
    EXPECT_EQ(testing_board::occurrences(objects.output,
                                         "\"/xyz/openbmc_project/sensors/"),
              50U);
    EXPECT_EQ(testing_board::occurrences(
                  objects.output, "xyz.openbmc_project.Sensor.Threshold.Fatal"),
              50U);
    // The link sensors keep the interface's initial unit, DegreesC too.
    EXPECT_EQ(
        testing_board::occurrences(
            objects.output, "xyz.openbmc_project.Sensor.Value.Unit.DegreesC"),
        50U);

    auto ltssm =
        busctl({"introspect", service, "/xyz/openbmc_project/RetimerSDK/LTSSM",
                "xyz.openbmc_project.Retimer.LTSSM"});
    // The space after the name matters: without it, ".RetimerLTSSM" would also match
    // RetimerLTSSMParallel and RetimerLTSSMFinish and the check would prove nothing.
    EXPECT_NE(ltssm.output.find(".RetimerLTSSM "), std::string::npos);
    EXPECT_NE(ltssm.output.find(".RetimerLTSSMParallel "), std::string::npos);
    EXPECT_NE(ltssm.output.find(".RetimerLTSSMFinish "), std::string::npos);
}

// A client watching the bus before linkwatchd starts learns of the SDK
// objects from their announcements: the interfaces, then each property.
TEST_F(PoweredBoard, SdkObjectsAreAnnounced)
{
    // Must exist before start(), because a signal sent before the recorder subscribes is lost to
    // it.
    SignalRecorder recorder;
    start();
    const std::string version = "/xyz/openbmc_project/RetimerSDK/Version";
    EXPECT_TRUE(recorder.waitFor("InterfacesAdded " + ltssmPath + " " +
                                 ltssmInterface));
    EXPECT_TRUE(recorder.waitFor("InterfacesAdded " + version +
                                 " xyz.openbmc_project.Retimer.Version"));
    EXPECT_TRUE(recorder.waitFor(ltssmPath + " RetimerLTSSMFinish=true"));
    std::vector<std::string> expected;
    for (int n = 0; n < 8; ++n)
    {
        const std::string p = version + " RETIMER" + std::to_string(n);
        expected.push_back(p + "_SDKVersion");
        expected.push_back(p + "_FWVersion");
    }
    // Eight retimers with two properties each make 16 lines. InterfacesAdded lines start with
    // another word, so the prefix leaves them out. This has to be an ASSERT: with fewer lines, the
    // resize below would pad the list with empty names.
    ASSERT_TRUE(eventually(
        [&] { return recorder.linesOf(version + " ").size() >= 16; }));
    std::vector<std::string> names;
    for (const auto& line : recorder.linesOf(version + " "))
    {
        // Cuts the value off at the first '=', leaving path and property, so the comparison is
        // about order alone: SDK before FW, retimer 0 to 7.
        names.push_back(line.substr(0, line.find('=')));
    }
    // Drops whatever was announced beyond the first 16, such as a later change of the same
    // properties.
    names.resize(16);
    EXPECT_EQ(expected, names);
    EXPECT_FALSE(journalHas("Retimer SDK objects:"));
}

TEST_F(PoweredBoard, ReadFailuresBecomeI2CEventsAndResetTheController)
{
    struct Case
    {
        int code;
        // libzalvolib writes a read or unexpected-data event only with the
        // data read, which the monitor never has.
        const char* kindText;
    };
    // A null kindText marks a code that must reset the controller but leave no event.
    const Case cases[] = {{-7, "Open I2C device failure."},
                          {-13, "Write data failure."},
                          {-5, "Write data failure."},
                          {-255, nullptr},
                          {-16, nullptr}};
    startAndSetUp();
    for (const auto& c : cases)
    {
        // Read afresh for each code, since the counter keeps the resets of the cases before.
        const unsigned resets = std::stoul(board("bus 13 resets"));
        board("retimer 3 code temp " + std::to_string(c.code));
        EXPECT_TRUE(eventually([&] {
            // Equality is stricter than "more than before": from a baseline of 4, the wait ends
            // only when a sample reads 5.
            return std::stoul(board("bus 13 resets")) == resets + 1;
        })) << c.code;
        const std::string text =
            "Retimer Monitor: Read Current Temperature failed. Error Code = " +
            std::to_string(c.code);
        if (c.kindText != nullptr)
        {
            EXPECT_TRUE(eventually([&] { return i2cEventLogged(text); }))
                << c.code;
            EXPECT_TRUE(i2cEventLogged(c.kindText)) << c.code;
        }
        else
        {
            EXPECT_FALSE(i2cEventLogged(text)) << c.code;
        }
    }
    // A code outside the table above; the daemon reports it in its own output, which is why
    // waitFor is used and not the event lookup.
    board("retimer 3 code temp -20");
    EXPECT_TRUE(waitFor("Undefined I2C_Event code"));
}

TEST_F(PoweredBoard, LinkStateDumpOfOneRetimer)
{
    // With no directory left over, the one whose mode is checked below is the daemon's own
    // creation.
    std::filesystem::remove_all(dumpDir);
    board("retimer 3 dumpblock LTSSM retimer three history");
    startAndSetUp();
    const std::string ltssm = "/xyz/openbmc_project/RetimerSDK/LTSSM";
    const std::string iface = "xyz.openbmc_project.Retimer.LTSSM";
    // The two values just outside the valid range 0 to 7. The D-Bus call itself still succeeds,
    // and the refusal shows only in the output. The "--" keeps busctl from reading -1 as an
    // option.
    for (const char* bad : {"8", "-1"})
    {
        EXPECT_EQ(busctl({"--", "call", service, ltssm, iface, "RetimerLTSSM",
                          "i", bad})
                      .exitCode,
                  0);
        EXPECT_TRUE(waitFor(std::string("Invalid retimer index ") + bad +
                            " , RetimerLTSSM_Task cannot be executed."));
    }
    EXPECT_EQ(busctl({"call", service, ltssm, iface, "RetimerLTSSM", "i", "3"})
                  .exitCode,
              0);
    EXPECT_TRUE(waitFor("Initiating LTSSM dump for Retimer 3"));
    EXPECT_TRUE(waitFor("LTSSM dump for Retimer 3 completed"));
    for (const char* line :
         {"Capturing LTSSM dump for Retimer 3. Current state: 6",
          "Initiating detailed link status and log capture",
          "Starting LTSSM dump for Retimer 3"})
    {
        EXPECT_NE(output().find(line), std::string::npos) << line;
    }
    // This property is already true before any dump, so it proves something only after the
    // completion line has been awaited.
    EXPECT_TRUE(eventually(
        [&] { return get(ltssm, iface, "RetimerLTSSMFinish") == "b true\n"; }));
    const std::string file = dumpDir + "/retimer3-1.log";
    EXPECT_EQ(readFile(file), "LTSSM retimer three history");
    struct stat st
    {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask strips the file type bits from st_mode and leaves the permissions: owner only, for
    // file and directory alike.
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    ASSERT_EQ(stat(dumpDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    // busctl reports success for this write, yet the property must keep its value: clients cannot
    // clear the flag.
    EXPECT_EQ(busctl({"set-property", service, ltssm, iface,
                      "RetimerLTSSMFinish", "b", "false"})
                  .exitCode,
              0);
    EXPECT_EQ(get(ltssm, iface, "RetimerLTSSMFinish"), "b true\n");
}

TEST_F(PoweredBoard, ValueTestSubstitutesAndRaisesTheAlarm)
{
    startAndSetUp();
    const std::string path = temperature + "RETIMER_0_TEMP";
    ASSERT_TRUE(eventually([&] { return valueIs(path, 40); }));
    // The sender stays connected, so that its credentials can be checked.
    sd_bus* tool = nullptr;
    ASSERT_GE(sd_bus_open_system(&tool), 0);
    // Emitting may only queue the message, and no event loop runs on this connection, so the flush
    // is what pushes it out. Positive return codes are folded into 0 for the callers' comparison.
    auto emit = [tool](bool on) {
        int rc = sd_bus_emit_signal(tool, "/",
                                    "xyz.openbmc_project.Sensor.ValueTest",
                                    "EnableValueTest", "b", on ? 1 : 0);
        sd_bus_flush(tool);
        return rc < 0 ? rc : 0;
    };
    ASSERT_EQ(emit(true), 0);
    const std::string test = "xyz.openbmc_project.Sensor.ValueTest";
    // The signal makes the ValueTest interface available on the sensor, with substitution still
    // off; the writes below depend on it.
    ASSERT_TRUE(
        eventually([&] { return get(path, test, "Enable") == "b false\n"; }));
    // Value goes in before Enable, so that substitution begins with 120 already in place.
    EXPECT_EQ(busctl({"set-property", service, path, test, "Value", "d", "120"})
                  .exitCode,
              0);
    EXPECT_EQ(
        busctl({"set-property", service, path, test, "Enable", "b", "true"})
            .exitCode,
        0);
    EXPECT_TRUE(eventually([&] { return valueIs(path, 120); }));
    EXPECT_TRUE(eventually([] {
        return journalHas("ASSERT: Retimer Temperature Sensor - RETIMER_0_TEMP "
                          "has exceeded fatal high threshold.");
    }));
    // Withdrawing the test by signal is enough: Enable is never written back to false, and the
    // real 40 returns and clears the alarm.
    ASSERT_EQ(emit(false), 0);
    EXPECT_TRUE(eventually([&] { return valueIs(path, 40); }));
    EXPECT_TRUE(eventually([] {
        return journalHas("DEASSERT: Retimer Temperature Sensor - "
                          "RETIMER_0_TEMP is under fatal high threshold.");
    }));
    EXPECT_EQ(get(path, test, "Enable"), "");
    sd_bus_flush_close_unref(tool);
}

TEST_F(PoweredBoard, BasePowerLossSuspendsAndResumesPolling)
{
    startAndSetUp();
    const std::string path = temperature + "RETIMER_1_TEMP";
    ASSERT_TRUE(eventually([&] { return valueIs(path, 41); }));
    board("line set GPU_BASE_PWR_EN 0");
    EXPECT_TRUE(waitFor("Suspending the Retimer sensors polling"));
    // Seeing NaN here is what gives the last check its meaning: a 41 after it must come from a new
    // poll, not from a reading kept through the outage.
    EXPECT_TRUE(eventually([&] { return std::isnan(value(path)); }));
    board("line set GPU_BASE_PWR_EN 1");
    // The count of 1 is the default, spelled out only to reach the timeout argument; power-on and
    // the buffer period need longer than the usual 60 s.
    EXPECT_TRUE(waitFor("Waiting for a 20-second buffer period", 1, 180s));
    EXPECT_TRUE(waitFor("faultward reports all oams stable after 20 seconds. "
                        "Resuming sensor polling ...",
                        1, 180s));
    EXPECT_TRUE(eventually([&] { return valueIs(path, 41); }, 120s));
}

TEST_F(PoweredBoard, MissingConfigurationStillServesTheSdkObjects)
{
    std::filesystem::remove(configPath);
    start();
    EXPECT_TRUE(journalHas("config JSON file not found"));
    EXPECT_TRUE(journalHas("config readings JSON parser failure"));
    auto objects =
        busctl({"call", service, "/xyz/openbmc_project/sensors",
                "org.freedesktop.DBus.ObjectManager", "GetManagedObjects"});
    // busctl's form of an empty dictionary: the object manager answers, with no sensors under it.
    EXPECT_EQ(objects.output, "a{oa{sa{sv}}} 0\n");
    // The LTSSM object does not depend on the configuration, so it is served and reads as idle.
    EXPECT_EQ(get("/xyz/openbmc_project/RetimerSDK/LTSSM",
                  "xyz.openbmc_project.Retimer.LTSSM", "RetimerLTSSMFinish"),
              "b true\n");
}

} // namespace
