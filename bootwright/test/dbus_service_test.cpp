// The power status service on a thread of this program, observed as a
// client sees it: busctl, the signals on the bus, the chassis stand-in.

#include "bootwright.hpp"
#include "dbus/dbus_service.hpp"
#include "process.hpp"
#include "service_under_test.hpp"

#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <future>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{

using namespace service_under_test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string vrInfo = "/xyz/openbmc_project/Bootwright/VR_Info";
const std::string chassisName = "xyz.openbmc_project.State.Chassis";

// gtest redirects the whole stdout descriptor, so lines printed by the service thread while body
// runs are caught as well. Only one capture can be active at a time, so body must not call
// captured itself.
std::string captured(const std::function<void()>& body)
{
    ::testing::internal::CaptureStdout();
    body();
    return ::testing::internal::GetCapturedStdout();
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t countOf(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos;
         at = text.find(part, at + 1))
    {
        ++n;
    }
    return n;
}

std::vector<std::string> announced(const std::string& path,
                                   const std::string& interface,
                                   const std::vector<std::string>& properties,
                                   const std::string& value = "")
{
    std::vector<std::string> out{"IA " + path + " " + interface};
    for (const auto& p : properties)
    {
        out.push_back("PC " + path + " " + interface + " " + p + "=" + value);
    }
    return out;
}

// Five fixed names plus two for each n from 1 to 12 make 5 + 24 = 29, the property count the
// managed-objects test expects of a board. The order matters, because the start signals are
// compared as a sequence.
std::vector<std::string> boardProperties()
{
    std::vector<std::string> out{"HW_DESIGN", "VR_CONFIG_DIR",
                                 "VR_CONFIG_VERSION", "THERMAL_INFO",
                                 "PART_NUMBER"};
    for (int n = 1; n <= 12; ++n)
    {
        out.push_back("VRSlaveAddr_" + std::to_string(n));
        out.push_back("Writecycles_" + std::to_string(n));
    }
    return out;
}

// The signal log is compared line by line, so the blocks must stand in the order the service
// builds them. Power status gives 1 + 6 = 7 lines. A board gives 12 * (1 + 4) = 60 for its VR
// interfaces and 1 + 29 = 30 for its own, 90 together. Nine boards bring the total to 7 + 810 =
// 817.
std::vector<std::string> expectedStartSignals()
{
    std::vector<std::string> out;
    auto add = [&out](const std::vector<std::string>& part) {
        out.insert(out.end(), part.begin(), part.end());
    };
    const std::vector<std::pair<std::string, std::string>> power{
        {"StandbyPowerStatus", "Off"},    {"BasePowerStatus", "Off"},
        {"OAMErrorInjection", "Disable"}, {"UBBFPGAStatus", "False"},
        {"SMCFPGAStatus", "False"},       {"ServerResetStatus", "False"}};
    out.push_back("IA " + std::string(bootwrightPath) + " " +
                  powerStatusInterface);
    for (const auto& [name, value] : power)
    {
        out.push_back("PC " + std::string(bootwrightPath) + " " +
                      powerStatusInterface + " " + name + "=" + value);
    }
    std::vector<std::string> boards;
    for (int n = 0; n < 8; ++n)
    {
        boards.push_back("OAM_" + std::to_string(n));
    }
    boards.push_back("UBB");
    for (const auto& board : boards)
    {
        const std::string name =
            "xyz.openbmc_project.Bootwright.VR_Info." + board;
        for (int m = 1; m <= 12; ++m)
        {
            add(announced(vrInfo + "/" + board,
                          name + ".VR" + std::to_string(m),
                          {"Name", "Model", "VRSlaveAddr", "Writecycles"}));
        }
        // The board's own interface sits on the shared VR_Info object rather than on the board's
        // path, and it follows the board's twelve VR interfaces.
        add(announced(vrInfo, name, boardProperties()));
    }
    // The secure boot's interfaces follow; their own test checks them.
    return out;
}

// Runs first: nothing has written the service yet.
TEST(ColdService, AnnouncesEveryInterfaceInBuildOrder)
{
    const auto seen = signals();
    const auto expected = expectedStartSignals();
    // The ASSERT ends the test when too few lines were seen; the iterator range below would
    // otherwise run past the end of seen.
    ASSERT_GE(seen.size(), expected.size());
    EXPECT_EQ(
        std::vector<std::string>(seen.begin(), seen.begin() + expected.size()),
        expected);
}

TEST(ColdService, ManagedObjectsListEveryObjectWithInitialValues)
{
    auto r =
        run({"busctl", "--timeout=5", "--json=short", "call", bootwrightService,
             "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // busctl wraps the reply in an object whose data array holds one element per output argument.
    // GetManagedObjects has a single one, the map from object path to interfaces.
    const auto objects = nlohmann::json::parse(r.output)["data"][0];
    // One object for the power status path, one for VR_Info, and nine for the boards OAM_0 to
    // OAM_7 and UBB.
    EXPECT_EQ(objects.size(), 11U);
    const auto& main = objects[bootwrightPath];
    const auto& power = main[powerStatusInterface];
    EXPECT_EQ(power["StandbyPowerStatus"]["data"], "Off");
    EXPECT_EQ(power["BasePowerStatus"]["data"], "Off");
    EXPECT_EQ(power["OAMErrorInjection"]["data"], "Disable");
    EXPECT_EQ(power["ServerResetStatus"]["data"], "False");
    EXPECT_EQ(main["xyz.openbmc_project.Bootwright.SecureBoot_Status"]["Status"]
                  ["data"],
              "Unknown");
    EXPECT_TRUE(
        main.contains("xyz.openbmc_project.Bootwright.SecureImageInfo.BUNDLE"));
    const auto& board = objects[vrInfo]["xyz.openbmc_project.Bootwright."
                                        "VR_Info.OAM_3"];
    EXPECT_EQ(board.size(), 29U);
    EXPECT_EQ(board["HW_DESIGN"]["data"], "");
    EXPECT_EQ(objects[vrInfo + "/UBB"].size(), 12U + 3U); // + standard ones
    EXPECT_EQ(objects[vrInfo + "/UBB"]
                     ["xyz.openbmc_project.Bootwright.VR_Info.UBB.VR12"]
                         .size(),
              4U);
}

TEST(PowerStatus, BasePowerOnIsStoredSignalledOnceAndMirroredEveryTime)
{
    // Signals of earlier tests stay in the log, so only what arrives after this count is judged.
    // The single change expected below also needs the property not to be On yet; the cold tests
    // above see it as Off.
    const size_t before = signals().size();
    const std::string out = captured([] {
        set_property("BasePowerStatus", true);
        set_property("BasePowerStatus", true);
        // The wait belongs inside the captured body: the Chassis lines counted below must be
        // printed before the capture ends.
        EXPECT_TRUE(WaitForPeerCalls(30s));
    });
    EXPECT_EQ(property(bootwrightPath, powerStatusInterface, "BasePowerStatus"),
              "On");
    const auto changes = signalsSince(before);
    EXPECT_EQ(changes, std::vector<std::string>{
                           "PC " + std::string(bootwrightPath) + " " +
                           powerStatusInterface + " BasePowerStatus=On"});
    // Two lines for two writes: an unchanged value sends no second signal, but it is still passed
    // on to the chassis.
    EXPECT_EQ(countOf(out, "The current Chassis Power state set to: On"), 2U)
        << out;
}

TEST(PowerStatus, ChassisFollowsTheBasePowerState)
{
    auto read = [] {
        auto r = run({"busctl", "--timeout=5", "get-property", chassisName,
                      "/xyz/openbmc_project/state/chassis0", chassisName,
                      "CurrentPowerState"});
        return r.output;
    };
    captured([] {
        set_property("BasePowerStatus", false);
        EXPECT_TRUE(WaitForPeerCalls(30s));
    });
    EXPECT_THAT(read(), HasSubstr("PowerState.Off"));
    captured([] {
        set_property("BasePowerStatus", true);
        EXPECT_TRUE(WaitForPeerCalls(30s));
    });
    EXPECT_THAT(read(), HasSubstr("PowerState.On"));
}

TEST(PowerStatus, TableOfNamesAndTexts)
{
    struct Case
    {
        const char* name;
        bool value;
        const char* text;
    };
    // The text for a bool depends on the property: true gives On, Enable or True. BasePowerStatus
    // is left out because its writes do reach the chassis, while the names here must print no
    // Chassis line.
    for (const Case& c : {Case{"StandbyPowerStatus", true, "On"},
                          Case{"OAMErrorInjection", true, "Enable"},
                          Case{"OAMErrorInjection", false, "Disable"},
                          Case{"UBBFPGAStatus", true, "True"},
                          Case{"SMCFPGAStatus", true, "True"},
                          Case{"ServerResetStatus", true, "True"}})
    {
        const std::string out =
            captured([&] { set_property(c.name, c.value); });
        EXPECT_EQ(property(bootwrightPath, powerStatusInterface, c.name),
                  c.text)
            << c.name;
        EXPECT_THAT(out, Not(HasSubstr("Chassis"))) << c.name;
    }
}

TEST(PowerStatus, UnknownNamesAndPropertiesAreReportedNotSent)
{
    const size_t before = signals().size();
    std::string out = captured([] { set_property("Standby", true); });
    EXPECT_THAT(out, HasSubstr("[set_property] Dbus property Standby is "
                               "unreachable in Dbus interface "
                               "xyz.openbmc_project.Bootwright.Power_Status"));
    out = captured([] { SetDbusProperty(powerStatusInterface, "Nope", "x"); });
    EXPECT_THAT(out, HasSubstr("Set Dbus property - Nope is unreachable in "
                               "Dbus interface "
                               "xyz.openbmc_project.Bootwright.Power_Status"));
    std::string value;
    out = captured([&] {
        // A failed read answers with an empty string, which is also the initial value of
        // properties such as HW_DESIGN. Only the console line tells the two apart.
        value = GetDbusProperty(powerStatusInterface, bootwrightPath, "Nope");
    });
    EXPECT_EQ(value, "");
    EXPECT_THAT(out, HasSubstr("failed to make a d-bus call get Nope property "
                               "fail, ERROR= "));
    EXPECT_TRUE(signalsSince(before).empty());
}

TEST(PowerStatus, ClientTextsAreStoredAsSentAndReadBack)
{
    setProperty(bootwrightPath, powerStatusInterface, "BasePowerStatus",
                "Maybe");
    EXPECT_EQ(GetDbusProperty(powerStatusInterface, bootwrightPath,
                              "BasePowerStatus"),
              "Maybe");
    // Signature i sends an integer where the property holds a string. The write must fail and
    // leave the earlier text in place.
    auto r = run({"busctl", "--timeout=5", "set-property", bootwrightService,
                  bootwrightPath, powerStatusInterface, "BasePowerStatus", "i",
                  "1"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(property(bootwrightPath, powerStatusInterface, "BasePowerStatus"),
              "Maybe");
}

TEST(Access, NonRootWritesAreRefusedAndChangeNothing)
{
    setProperty(vrInfo, "xyz.openbmc_project.Bootwright.VR_Info.UBB",
                "VR_CONFIG_DIR", "/usr/share/vr/ubb");
    const std::string before =
        property(bootwrightPath, powerStatusInterface, "StandbyPowerStatus");
    struct Case
    {
        std::string path;
        std::string interface;
        std::string name;
    };
    for (const Case& c :
         {Case{bootwrightPath, powerStatusInterface, "StandbyPowerStatus"},
          Case{vrInfo, "xyz.openbmc_project.Bootwright.VR_Info.UBB",
               "VR_CONFIG_DIR"},
          Case{vrInfo, "xyz.openbmc_project.Bootwright.VR_Info.OAM_2",
               "HW_DESIGN"}})
    {
        const size_t seen = signals().size();
        // setpriv switches user and group to 65534 and drops the supplementary groups, so busctl
        // does not call as root.
        auto r =
            run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                 "busctl", "--timeout=5", "set-property", bootwrightService,
                 c.path, c.interface, c.name, "s", "/tmp/evil"});
        EXPECT_NE(r.exitCode, 0) << c.name;
        // The first letter is left out so that both "Access denied" and "access denied" match.
        EXPECT_THAT(r.output, HasSubstr("ccess denied")) << r.output;
        EXPECT_TRUE(signalsSince(seen).empty()) << c.name;
        // Reading stays open to everyone.
        r = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                 "busctl", "--timeout=5", "get-property", bootwrightService,
                 c.path, c.interface, c.name});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_THAT(r.output, Not(HasSubstr("evil")));
    }
    EXPECT_EQ(property(vrInfo, "xyz.openbmc_project.Bootwright.VR_Info.UBB",
                       "VR_CONFIG_DIR"),
              "/usr/share/vr/ubb");
    EXPECT_EQ(
        property(bootwrightPath, powerStatusInterface, "StandbyPowerStatus"),
        before);
}

// "Chassis state manager gone": the env's stand-in is stopped for the test
// and started again after it.
class ChassisAbsent : public ::testing::Test
{
  protected:
    // The test needs its calls to fail from the first attempt on, so the set-up waits until the
    // bus name is free. 200 rounds of 10 ms allow 2 s of sleep, plus the time of the busctl run in
    // each round.
    void SetUp() override
    {
        const char* pid = std::getenv("UBB_CHASSIS_PID");
        ASSERT_NE(pid, nullptr);
        ::kill(std::atoi(pid), SIGTERM);
        for (int i = 0; i < 200 && owned(); ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_FALSE(owned());
    }
    void TearDown() override
    {
        common::process::spawnDetached(
            {std::string(std::getenv("UBB_BUILD_DIR")) +
             "/sim/services/chassis-standin"});
        for (int i = 0; i < 200 && !owned(); ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    static bool owned()
    {
        // busctl status fails when nobody owns the name, so the exit code alone answers the
        // question.
        return run({"busctl", "--timeout=5", "status", chassisName}).exitCode ==
               0;
    }
};

// Eleven attempts are one first call and ten retries. Failures 1 to 10 print a "failed" line with
// the number of the retry to come; the eleventh prints the "error" line and gives up.
TEST_F(ChassisAbsent, ElevenAttemptsTenRetryLinesAndTheServiceKeepsAnswering)
{
    ::testing::internal::CaptureStdout();
    // Runs on a thread of its own so that this one can query the service in the meantime.
    auto writer = std::async(std::launch::async,
                             [] { SetChassisCurrentPowerState(true); });
    // While the writer waits between attempts, the service still answers.
    EXPECT_EQ(property(bootwrightPath, powerStatusInterface, "UBBFPGAStatus")
                  .rfind("<error", 0),
              std::string::npos);
    writer.get();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(countOf(out, "SetChassisCurrentPowerState D-Bus failed: "), 10U)
        << out;
    for (int n = 1; n <= 10; ++n)
    {
        // The line break at the end keeps "retry#1" from matching inside "retry#10".
        EXPECT_THAT(out,
                    HasSubstr(". Starting retry#" + std::to_string(n) + "\n"));
    }
    EXPECT_EQ(countOf(out, "SetChassisCurrentPowerState D-Bus error: "), 1U);
    EXPECT_THAT(out, HasSubstr("ServiceUnknown"));
    EXPECT_THAT(out, Not(HasSubstr("The current Chassis Power state")));
}

} // namespace

namespace
{

// A service that cannot be built must not linger with nobody serving it.
TEST(ServiceStart, ANameAlreadyTakenEndsTheProcessForARestart)
{
    // gtest now starts the program afresh for the statement instead of only forking it. A fork
    // would carry over just the calling thread of a program that also runs a service thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static PowerContext context;
    // Only a regular exit with code 1 passes: a return from RunDbusService or death by a signal
    // fails the test.
    EXPECT_EXIT(RunDbusService(&context), ::testing::ExitedWithCode(1), "");
}

} // namespace
