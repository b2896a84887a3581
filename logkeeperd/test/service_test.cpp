// logkeeperd in the board environment, called with busctl as its users do,
// observed through the journal and its standard error.

#include "board_test.hpp"
#include "journal_fields.hpp"
#include "process.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

using journal_fields::text;
using testing_board::busctl;
using testing_board::Daemon;

namespace
{

// The names are written out here and not taken from log_service.hpp, so a changed name there makes
// these tests fail as it would break callers.
const std::string service = "xyz.openbmc_project.ZalvoLog";
const std::string path = "/xyz/openbmc_project/ZalvoLog";
const std::string api = "xyz.openbmc_project.ZalvoLog.API";
const std::string errorsDetected = "ResourceEvent.1.2.1.ResourceErrorsDetected";

std::vector<std::string> daemonArgv()
{
    return {testing_board::buildPath("logkeeperd/logkeeperd")};
}

// The args start with the D-Bus signature, followed by the values in busctl's notation, where a
// dictionary is its entry count and then its keys and values.
testing_board::BusctlResult call(const std::string& method,
                                 const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"call", service, path, api, method};
    argv.insert(argv.end(), args.begin(), args.end());
    return busctl(argv);
}

// Called while the daemon is already running, so the SPI cases count on the state being looked up
// anew for each call. The temporary stream closes at the end of its statement, so the file is
// complete on return.
void setBootFinished(bool finished)
{
    std::filesystem::create_directories("/var/lib/bootwright");
    std::ofstream("/var/lib/bootwright/boot_time")
        << "bootTimeFinish=" << (finished ? "true" : "false") << "\n";
}

size_t countWith(const std::vector<std::string>& matches)
{
    return testing_board::journal(matches).size();
}

// One service for the suite: it keeps serving across calls.
class LogService : public testing::Test
{
  protected:
    // Runs once for each suite built on this fixture, so Severities and SpiLogs start a daemon of
    // their own. The bus name has one owner at a time, so the previous daemon must be gone by
    // then.
    static void SetUpTestSuite()
    {
        daemon = new Daemon(daemonArgv());
        // Calls made before the name is owned would fail for want of a service, so the tests wait
        // for it here.
        ASSERT_TRUE(daemon->waitForName(service)) << daemon->output();
    }
    static void TearDownTestSuite()
    {
        delete daemon;
        daemon = nullptr;
    }
    // Checked after each test, so a daemon that died is reported by the test during which it
    // happened and not by a later one.
    void TearDown() override
    {
        EXPECT_TRUE(daemon->running()) << daemon->output();
    }
    static Daemon* daemon;
};
Daemon* LogService::daemon = nullptr;

// The id has no dots and is expected with the prefix OpenBMC.0.2.0. in the journal; the ids of the
// form Test.1.0.X used further down are expected unchanged. The "0" is an empty dictionary, which
// must give empty fields and not missing ones.
TEST_F(LogService, BootReadyWritesBothEntries)
{
    auto r = call("AddNVLog", {"sssa{ss}", "SMC boot ready.", "Information",
                               "SMCBoot", "0"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "");
    auto nv =
        testing_board::journal({"MESSAGE=SMC boot ready.",
                                "REDFISH_NV_MESSAGE_ID=OpenBMC.0.2.0.SMCBoot"});
    auto vol =
        testing_board::journal({"MESSAGE=SMC boot ready.",
                                "REDFISH_MESSAGE_ID=OpenBMC.0.2.0.SMCBoot"});
    ASSERT_EQ(nv.size(), 1u);
    ASSERT_EQ(vol.size(), 1u);
    for (const auto& e : {nv[0], vol[0]})
    {
        EXPECT_EQ(text(e, "PRIORITY"), "6");
        EXPECT_EQ(text(e, "REDFISH_MESSAGE_ARGS"), "");
        EXPECT_EQ(text(e, "REDFISH_ORIGIN_CONDITION"), "");
        EXPECT_EQ(text(e, "REDFISH_FILEPATH"), "");
    }
}

// One call with a severity name and what it must leave in the journal. The name goes into both the
// message and the id, so the entries of one case are not counted for another.
struct SeverityCase
{
    std::string name;
    std::string method;
    std::string severity;
    std::string priority; // empty: refused
    size_t nonVolatile;
    size_t volatileEntries;
};

class Severities :
    public LogService,
    public testing::WithParamInterface<SeverityCase>
{};

// A refused severity still gives exit code 0 and no output, because the handlers return nothing;
// the refusal shows only in the missing entries and on the daemon's standard error.
TEST_P(Severities, MapToLevelOrRefuse)
{
    const auto& c = GetParam();
    const std::string message = "severity " + c.name;
    const std::string id = "Test.1.0." + c.name;
    auto r = call(c.method, {"sssa{ss}", message, c.severity, id, "3",
                             "REDFISH_MESSAGE_ARGS", "a,b", "REDFISH_FILEPATH",
                             "/f", "OTHER_KEY", "ignored"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(countWith({"REDFISH_NV_MESSAGE_ID=" + id}), c.nonVolatile);
    auto vol = testing_board::journal({"REDFISH_MESSAGE_ID=" + id});
    ASSERT_EQ(vol.size(), c.volatileEntries);
    if (!vol.empty())
    {
        EXPECT_EQ(text(vol[0], "PRIORITY"), c.priority);
        EXPECT_EQ(text(vol[0], "MESSAGE"), message);
        EXPECT_EQ(text(vol[0], "REDFISH_MESSAGE_ARGS"), "a,b");
        EXPECT_EQ(text(vol[0], "REDFISH_ORIGIN_CONDITION"), "");
        EXPECT_EQ(text(vol[0], "REDFISH_FILEPATH"), "/f");
        // A key that the service does not know must not become a journal field.
        EXPECT_EQ(text(vol[0], "OTHER_KEY"), std::nullopt);
    }
    if (c.priority.empty())
    {
        const std::string refusal =
            c.method == "AddNVLog"
                ? "Zalvo Log dbus interface: Add NV Log failed - invaild log "
                  "level.\n"
                : "Zalvo Log dbus interface: Add Ram Log failed - invaild "
                  "log level.\n";
        // The output is searched, not compared, since one daemon serves all the cases and its
        // output gathers their lines.
        EXPECT_NE(daemon->output().find(refusal), std::string::npos)
            << daemon->output();
    }
}

// The lower-case "information" and the empty severity pin down that the lookup is exact and has no
// default level.
INSTANTIATE_TEST_SUITE_P(
    Names, Severities,
    testing::Values(
        SeverityCase{"NVCritical", "AddNVLog", "Critical", "2", 1, 1},
        SeverityCase{"NVWarning", "AddNVLog", "Warning", "4", 1, 1},
        SeverityCase{"NVLowerCase", "AddNVLog", "information", "", 0, 0},
        SeverityCase{"NVUnknown", "AddNVLog", "Error", "", 0, 0},
        SeverityCase{"RamInformation", "AddVolatileLog", "Information", "6", 0,
                     1},
        SeverityCase{"RamEmpty", "AddVolatileLog", "", "", 0, 0}),
    [](const auto& info) { return info.param.name; });

// The severity is valid in both calls, so they pass the service's own check and the empty message
// or id is refused further down, again without an error for the caller.
TEST_F(LogService, EmptyTextsRefusedByTheLogCall)
{
    auto r = call("AddNVLog", {"sssa{ss}", "", "Warning", "EmptyMsg", "0"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    r = call("AddVolatileLog", {"sssa{ss}", "no id", "Warning", "", "0"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(countWith({"REDFISH_NV_MESSAGE_ID=OpenBMC.0.2.0.EmptyMsg"}), 0u);
    EXPECT_EQ(countWith({"MESSAGE=no id"}), 0u);
    EXPECT_NE(daemon->output().find("Add NVLog fail. Too few parameters.\n"),
              std::string::npos);
}

// The message holds a newline, commas and a non-ASCII letter and must come back unchanged; the
// 20000-character argument must not keep the entry from being written.
TEST_F(LogService, OddTextsRoundTrip)
{
    const std::string message = "line one\nline two, with commas, and ü";
    const std::string longArgs(20000, 'x');
    auto r = call("AddVolatileLog",
                  {"sssa{ss}", message, "Warning", "Test.1.0.OddTexts", "1",
                   "REDFISH_MESSAGE_ARGS", longArgs});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    auto found =
        testing_board::journal({"REDFISH_MESSAGE_ID=Test.1.0.OddTexts"});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(text(found[0], "MESSAGE"), message);
}

// The signature sends a 16-bit q where the method takes a byte y. The value 66 is 0x42, which
// would be good flags, so the type alone causes the refusal and the handler is not reached.
TEST_F(LogService, WrongArgumentTypesAreRefusedByTheBinding)
{
    auto r = call("AddSpiLog", {"sssq", "m", "spi0", "t", "66"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.output.find("nvalid"), std::string::npos) << r.output;
    EXPECT_EQ(countWith({"MESSAGE=m"}), 0u);
}

// One flags byte, the boot state it is sent in, and the reply and journal contents expected. When
// warningLine is set a plain line is expected in place of Redfish entries, and redfishEntries is
// not looked at.
struct SpiCase
{
    std::string name;
    std::string flags;
    bool bootFinished;
    std::string reply;
    size_t redfishEntries; // both kinds together
    std::string priority;  // of the entries or the warning line
    bool warningLine;
};

class SpiLogs : public LogService, public testing::WithParamInterface<SpiCase>
{};

// The boot state is set before the call because it decides both the marker in front of the message
// and the kind of entry written.
TEST_P(SpiLogs, FlagsMarkerAndReply)
{
    const auto& c = GetParam();
    setBootFinished(c.bootFinished);
    const std::string message = "spi " + c.name;
    auto r = call("AddSpiLog", {"sssy", message, "spi0", "UBB FPGA", c.flags});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // busctl prints the reply's type before its value, so a result of 0 reads "i 0".
    EXPECT_EQ(r.output, "i " + c.reply + "\n");

    // Until boot has finished the message is expected with "[Boot Time] " in front; the match is
    // on the whole field, so a missing or extra marker finds nothing.
    auto redfish = testing_board::journal(
        {"MESSAGE=" + (c.bootFinished ? "" : std::string("[Boot Time] ")) +
         message});
    // The text names a read failure only, so a case with warningLine set must have 2 in its low
    // four bits, as 0x42 and 0x82 do.
    auto lines = testing_board::journal({"MESSAGE=" + message +
                                         "; SPI bus spi0 flashing UBB FPGA; " +
                                         "Read data failure."});
    if (c.warningLine)
    {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(text(lines[0], "PRIORITY"), c.priority);
        EXPECT_TRUE(redfish.empty());
        return;
    }
    EXPECT_TRUE(lines.empty());
    ASSERT_EQ(redfish.size(), c.redfishEntries);
    for (const auto& e : redfish)
    {
        EXPECT_EQ(text(e, "PRIORITY"), c.priority);
    }
}

// 0xF8 and 0x82 both have a level above 7 that is held to 7. During boot it shows as priority 7 in
// two entries; after boot it is expected as a plain line of priority 4. 0x22 is level 2 and gives
// a single entry after boot.
INSTANTIATE_TEST_SUITE_P(
    Flags, SpiLogs,
    testing::Values(
        SpiCase{"WarningReadAfterBoot", "0x42", true, "0", 0, "4", true},
        SpiCase{"TwoFailureBits", "0x03", true, "8", 0, "", false},
        SpiCase{"NoFailureBit", "0x50", true, "8", 0, "", false},
        SpiCase{"AllFailureBits", "0x0F", false, "8", 0, "", false},
        SpiCase{"DebugDuringBoot", "0xF8", false, "0", 2, "7", false},
        SpiCase{"CriticalReadAfterBoot", "0x22", true, "0", 1, "2", false},
        SpiCase{"Level8AfterBootIsWarning", "0x82", true, "0", 0, "4", true}),
    [](const auto& info) { return info.param.name; });

TEST_F(LogService, SpiBadFlagsText)
{
    call("AddSpiLog", {"sssy", "m", "spi0", "t", "0x03"});
    EXPECT_NE(daemon->output().find("Zalvo Log dbus interface: Add SPI Log "
                                    "failed - invaild data flags.\n"),
              std::string::npos);
}

// The flags are good, so the reply 1 comes from the library's call; the service's own refusal of
// flags would be 8.
TEST_F(LogService, SpiEmptyMessageRepliesRefused)
{
    setBootFinished(true);
    auto r = call("AddSpiLog", {"sssy", "", "spi0", "t", "0x42"});
    EXPECT_EQ(r.output, "i 1\n");
}

// The same method is called as user 65534 and then as root. The second call shows that the first
// was refused for its user and not for its arguments.
TEST_F(LogService, OnlyRootMayCall)
{
    auto asNobody = common::process::run(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
         "busctl", "--system", "--timeout=5", "call", service, path, api,
         "AddVolatileLog", "sssa{ss}", "from nobody", "Warning", "Nobody",
         "0"});
    EXPECT_NE(asNobody.exitCode, 0);
    EXPECT_NE(asNobody.output.find("Access denied"), std::string::npos)
        << asNobody.output;
    EXPECT_EQ(countWith({"MESSAGE=from nobody"}), 0u);

    auto asRoot = call("AddVolatileLog",
                       {"sssa{ss}", "from root", "Warning", "Root", "0"});
    EXPECT_EQ(asRoot.exitCode, 0) << asRoot.output;
    EXPECT_EQ(countWith({"MESSAGE=from root"}), 1u);
}

// The fixture's daemon holds the name, so the second one fails in requestName and exits with 1.
// TearDown then checks that the first is still running.
TEST_F(LogService, NameAlreadyTakenStopsSecondInstance)
{
    Daemon second(daemonArgv());
    EXPECT_EQ(second.waitExit(), 1);
    EXPECT_NE(second.output().find("sd_bus_request_name: "), std::string::npos)
        << second.output();
}

// A plain TEST without the fixture, so that no daemon of the suite is needed and the error must be
// the denied access, not a name already taken.
TEST(LogServiceStart, NobodyMayNotOwnTheName)
{
    Daemon asNobody({"setpriv", "--reuid=65534", "--regid=65534",
                     "--clear-groups", daemonArgv()[0]});
    EXPECT_EQ(asNobody.waitExit(), 1);
    EXPECT_NE(asNobody.output().find("sd_bus_request_name: "
                                     "org.freedesktop.DBus.Error.AccessDenied"),
              std::string::npos)
        << asNobody.output();
}

// The binding refuses a method registration (here: it finds the member name
// invalid, made so by a preloaded shim); the service stops before serving.
class RefusedRegistration : public testing::TestWithParam<std::string>
{};

TEST_P(RefusedRegistration, ExitsWithStatus2)
{
    const std::string shim =
        testing_board::buildPath("logkeeperd/test/librefuse_member.so");
    // The preloaded shim is loaded ahead of a sanitizer runtime, which would otherwise stop the
    // program over the link order; the option turns that check off.
    Daemon d(daemonArgv(),
             {"LD_PRELOAD=" + shim, "ASAN_OPTIONS=verify_asan_link_order=0",
              "REFUSED_DBUS_MEMBER=" + GetParam()});
    EXPECT_EQ(d.waitExit(), 2);
    // The whole output is compared: one line, so registration ended at the first refusal and
    // nothing else was reported.
    EXPECT_EQ(d.output(), "Zalvo Log dbus interface "
                          "xyz.openbmc_project.ZalvoLog.API register method " +
                              GetParam() + " fail.\n");
    // The name was requested before the registration, so this checks that it is given up when the
    // process exits.
    EXPECT_FALSE(testing_board::nameHasOwner(service));
}

INSTANTIATE_TEST_SUITE_P(Methods, RefusedRegistration,
                         testing::Values("AddNVLog", "AddVolatileLog",
                                         "AddSpiLog"));

} // namespace
