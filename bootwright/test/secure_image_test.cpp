// The secure-image surface of bootwright's D-Bus service, its anti-rollback
// methods, and what the secure boot reads out of the eROT (trace log, BKC
// manifest, revocation states, image information), in this process
// against busdock and ubbsim's eROT model; time scaled.

#include "dbus/dbus_service.hpp"
#include "erot_endpoint.hpp"
#include "imagestore/image_store.hpp"
#include "secureboot/erot_reports.hpp"
#include "secureboot/log_nv_check.hpp"
#include "secureboot/secure_boot.hpp"
#include "secureboot/secure_image_info.hpp"
#include "service_under_test.hpp"
#include "standby_board.hpp"
#include "time.hpp"

#include <sys/mount.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using erot_endpoint::erot;
using service_under_test::Command;
using service_under_test::run;
using standby_board::consoleTexts;
using standby_board::inOrder;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// These strings build on one another, so their order matters: prefix has to be constructed before
// the interface names that are made from it, and the tables further down read all of them during
// static initialisation.
const std::string path = "/xyz/openbmc_project/Bootwright";
const std::string prefix = "xyz.openbmc_project.Bootwright.SecureImageInfo.";
const std::string erotInterface = prefix + "EROT";
const std::string statusInterface =
    "xyz.openbmc_project.Bootwright.SecureBoot_Status";

std::string property(const std::string& interface, const std::string& name)
{
    return service_under_test::property(path, interface, name);
}

// busctl's own text of a reply or a property.
Command busctl(std::vector<std::string> args, bool asNobody = false)
{
    // The time-out is given in seconds and lies well above the 25 s default, because the
    // silent-eROT test waits for a commit that takes longer than that and still needs its reply
    // text.
    std::vector<std::string> argv{"busctl", "--timeout=120"};
    if (asNobody)
    {
        // setpriv goes in front of busctl, so the client process itself runs with user and group
        // 65534 and no supplementary groups, and the bus sees an unprivileged caller.
        argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534",
                                   "--clear-groups"});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    Command c = run(argv);
    // The trailing newlines go, so that tests can compare a whole reply such as "i 0" for
    // equality.
    while (!c.output.empty() && c.output.back() == '\n')
    {
        c.output.pop_back();
    }
    return c;
}

Command callErot(const std::string& method, std::vector<std::string> args = {},
                 bool asNobody = false)
{
    std::vector<std::string> call{"call", bootwrightService, path,
                                  erotInterface, method};
    call.insert(call.end(), args.begin(), args.end());
    return busctl(call, asNobody);
}

// Counts the journal entries of one message id whose argument text equals args exactly. An entry
// without arguments reads as "", and the comparison adds 0 or 1. The journal keeps what earlier
// tests wrote, so callers mostly take a count before and after the action and compare the two.
size_t events(const std::string& id, const std::string& args)
{
    size_t n = 0;
    for (const auto& e : testing_board::journal({"REDFISH_MESSAGE_ID=" + id}))
    {
        n += e.value("REDFISH_MESSAGE_ARGS", "") == args;
    }
    return n;
}

size_t eventsOf(const std::string& id)
{
    return testing_board::journal({"REDFISH_MESSAGE_ID=" + id}).size();
}

// The model is asked with the opcode in decimal: requestsOf(0x0F) sends "count 15". The scripted
// "reply" commands use the same decimal numbers, so "reply 15 5" concerns the requests counted
// here as 0x0F.
unsigned requestsOf(unsigned opcode)
{
    return static_cast<unsigned>(
        std::stoul(erot("count " + std::to_string(opcode))));
}

// Reads one number out of the model's whole state. A field that is absent or not a number throws,
// which fails the test instead of passing for 0.
int stateNumber(const std::string& field)
{
    return nlohmann::json::parse(erot("state")).at(field).get<int>();
}

// dump() writes the value as compact JSON on a single line, so the whole command stays one line of
// text whatever the value holds.
void setState(const std::string& key, const nlohmann::json& value)
{
    erot("state set " + key + " " + value.dump());
}

// "Board up, busdock serving bus 15, eROT factory-fresh, bootwright's
// service on a thread of this program."
class ErotBoard : public ::testing::Test
{
  protected:
    // GoogleTest calls this once for each suite that uses the fixture or a class derived from it.
    // They share one busdock, so a new one is made only when none is serving.
    static void SetUpTestSuite()
    {
        if (!busdock || !busdock->serving())
        {
            busdock = std::make_unique<erot_endpoint::Busdock>();
        }
    }
    // A test may have left busdock stopped, so it is brought back before the model is reset. A
    // busdock that serves but was started with other settings is not noticed here; a test that
    // changes them has to restore the default itself.
    void SetUp() override
    {
        if (!busdock->serving())
        {
            busdock = std::make_unique<erot_endpoint::Busdock>();
        }
        erot_endpoint::factoryErot();
    }
    // One instance for ErotBoard and all fixtures derived from it, which is why a test that
    // replaces it affects the tests that follow.
    static inline std::unique_ptr<erot_endpoint::Busdock> busdock;
};

// ---- The surface -----------------------------------------------------------

const std::vector<std::string> imageSet{
    "Version",     "SecurityVersion", "SigningKeyId",
    "CustomerId",  "VariantId",       "ComponentDetails",
    "BKC_Version", "KeyRevokeStatus", "SVNRevokeStatus"};
// Runs parallel to imageSet: entry i is the initial text of property i. The empty text at index 5
// belongs to ComponentDetails, and the two "NaN" at 7 and 8 to the revocation states. A change to
// one list needs the same change in the other.
const std::vector<std::string> imageInitial{
    "0x00000000", "0x00000000", "0x00000000", "0x0000", "0x0000",
    "",           "0x00000000", "NaN",        "NaN"};
// The order counts: expectedAnnouncements walks this list, and the signals must arrive in the same
// sequence, starting with VR.
const std::vector<std::string> suffixes{
    "VR",   "Retimer", "Retimer_1", "Retimer_2", "UBB_FPGA", "RMC",
    "IFWI", "EROT",    "SMC_FPGA",  "APCFG",     "SMC",      "BUNDLE"};

// Eleven properties that the VR interface has besides the nine common ones: eight for the OAMs,
// numbered 0 to 7, and three more. Their order is the one in which they are announced.
std::vector<std::pair<std::string, std::string>> vrSet()
{
    std::vector<std::pair<std::string, std::string>> set;
    for (int n = 0; n < 8; ++n)
    {
        set.emplace_back("OAM" + std::to_string(n) + "VRVersion", "00.00");
    }
    set.emplace_back("UBBVRVersion", "00.00");
    set.emplace_back("VRStatus", "Unknown");
    set.emplace_back("VRFruScanComplete", "0");
    return set;
}

// The announcements, as the recorder writes them, in registration order.
std::vector<std::string> expectedAnnouncements()
{
    std::vector<std::string> lines;
    // Gives 134 lines in all: 12 interfaces with 9 common properties each make 120, VR adds its 11
    // and EROT its one, and the status interface ends the list with 2.
    for (const auto& suffix : suffixes)
    {
        const std::string interface = prefix + suffix;
        lines.push_back("IA " + path + " " + interface);
        if (suffix == "VR")
        {
            for (const auto& [name, value] : vrSet())
            {
                lines.push_back("PC " + path + " " + interface + " " + name +
                                "=" + value);
            }
        }
        for (size_t i = 0; i < imageSet.size(); ++i)
        {
            lines.push_back("PC " + path + " " + interface + " " + imageSet[i] +
                            "=" + imageInitial[i]);
        }
        if (suffix == "EROT")
        {
            // The recorder shows a non-string value as "?".
            lines.push_back("PC " + path + " " + interface +
                            " UpdateOnReboot=?");
        }
    }
    lines.push_back("IA " + path + " " + statusInterface);
    lines.push_back("PC " + path + " " + statusInterface + " Status=Unknown");
    return lines;
}

// Filters the recorded signals down to the interfaces under test, as the recorder may also hold
// signals of others, which would shift the comparison.
bool secureBootSignal(const std::string& line)
{
    return line.find(prefix) != std::string::npos ||
           line.find(statusInterface) != std::string::npos;
}

// Runs first: nothing has been published or set yet.
TEST(Surface, InitialValuesAndTheirAnnouncementInTableOrder)
{
    for (const auto& suffix : suffixes)
    {
        for (size_t i = 0; i < imageSet.size(); ++i)
        {
            EXPECT_EQ(property(prefix + suffix, imageSet[i]), imageInitial[i])
                << suffix << "." << imageSet[i];
        }
    }
    for (const auto& [name, value] : vrSet())
    {
        EXPECT_EQ(property(prefix + "VR", name), value) << name;
    }
    EXPECT_EQ(property(statusInterface, "Status"), "Unknown");
    EXPECT_EQ(busctl({"get-property", bootwrightService, path, erotInterface,
                      "UpdateOnReboot"})
                  .output,
              "b false");

    std::vector<std::string> seen;
    for (const auto& line : service_under_test::signals())
    {
        if (secureBootSignal(line))
        {
            seen.push_back(line);
        }
    }
    const auto expected = expectedAnnouncements();
    // The length is asserted first because resize would fill a shorter list with empty strings.
    // Signals after the expected ones are cut off, since only the start of the sequence is
    // compared.
    ASSERT_GE(seen.size(), expected.size());
    seen.resize(expected.size());
    EXPECT_THAT(seen, ElementsAreArray(expected));
}

TEST(Surface, RootSetSignalsOnlyAChange)
{
    const std::string interface = prefix + "IFWI";
    // Sets a known value before the signal position is taken, so that a signal from this write
    // does not count. Of the two equal writes after it, the first changes the value and signals,
    // and the second does not.
    service_under_test::setProperty(path, interface, "Version", "0x00000000");
    const size_t from = service_under_test::signals().size();
    service_under_test::setProperty(path, interface, "Version", "0x12345678");
    service_under_test::setProperty(path, interface, "Version", "0x12345678");
    EXPECT_THAT(service_under_test::signalsSince(from),
                ElementsAreArray(
                    {"PC " + path + " " + interface + " Version=0x12345678"}));
    // Shows that root's write to the boolean is accepted, so that the refusal in the next test
    // comes from the caller and not from the property.
    EXPECT_EQ(busctl({"set-property", bootwrightService, path, erotInterface,
                      "UpdateOnReboot", "b", "false"})
                  .exitCode,
              0);
    // Puts the initial text back, so that the interface is left as it was found.
    service_under_test::setProperty(path, interface, "Version", "0x00000000");
}

struct ForgedWrite
{
    // The type is the D-Bus signature letter that busctl wants before the value: "s" for a string,
    // "b" for a boolean.
    std::string interface;
    std::string name;
    std::string type;
    std::string value;
};

TEST(Surface, OnlyRootMayWrite)
{
    const std::vector<ForgedWrite> writes{
        {statusInterface, "Status", "s", "Success"},
        {prefix + "VR", "VRFruScanComplete", "s", "1"},
        {erotInterface, "UpdateOnReboot", "b", "true"},
        {prefix + "UBB_FPGA", "Version", "s", "0x99999999"},
    };
    // Each forged value differs from the one the property holds, so a write that got through would
    // show both in the value read back and as a signal after this position.
    const size_t from = service_under_test::signals().size();
    for (const auto& w : writes)
    {
        const Command c = busctl({"set-property", bootwrightService, path,
                                  w.interface, w.name, w.type, w.value},
                                 true);
        EXPECT_NE(c.exitCode, 0) << w.name;
        // The first letter is left out so that the text matches with a capital or a small "a".
        EXPECT_THAT(c.output, HasSubstr("ccess denied")) << w.name;
    }
    EXPECT_EQ(property(statusInterface, "Status"), "Unknown");
    EXPECT_EQ(property(prefix + "VR", "VRFruScanComplete"), "0");
    EXPECT_EQ(property(prefix + "UBB_FPGA", "Version"), "0x00000000");
    EXPECT_EQ(busctl({"get-property", bootwrightService, path, erotInterface,
                      "UpdateOnReboot"})
                  .output,
              "b false");
    EXPECT_THAT(service_under_test::signalsSince(from), IsEmpty());
}

// ---- The anti-rollback methods ---------------------------------------------

constexpr const char* selfTest = "ResourceEvent.1.2.1.ResourceSelfTestFailed";
constexpr const char* revoked = "ResourceEvent.1.2.1.RevocationSuccessOEM";

// Builds the exact argument text of the self-test event. For ("ErotARBCommit", 255) it ends in
// "ErotARBCommit; Return code: 255". events() compares for equality, so the wording has to match
// the service's to the character.
std::string accessArgs(const std::string& function, int code)
{
    return "[Secure-Boot] Fail to access eRoT API - " + function +
           "; Return code: " + std::to_string(code);
}

using Methods = ErotBoard;

TEST_F(Methods, CommitRepliesItsStatusAndReportsOnlyAfterSuccess)
{
    // Gives component 0x600 a finished SVN revocation (state 2), so that a report that runs leaves
    // a recognisable event, "Retimer,SVN,0x00000001". Without it a skipped report could not be
    // told from one with nothing to say.
    setState("component_fields", {{"0x600", {{"0", {{"svn_revocation", 2}}}}}});
    struct Case
    {
        const char* name;
        std::function<void()> script;
        std::string reply;
        int commits;   // added to the model's count
        bool reported; // the revocation report ran
    };
    // The stopped busdock comes last because nothing in the loop starts it again. A reply of 2 is
    // the eROT's own status passed through, while 255 stands for an eROT that could not be
    // reached.
    const std::vector<Case> cases{
        {"status 0", [] {}, "i 0", 1, true},
        {"status 2", [] { erot("reply 13 2"); }, "i 2", 0, false},
        {"busdock stopped", [] { busdock->stop(); }, "i 255", 0, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The script runs before the counts are taken, so nothing it causes is counted. The model
        // still answers state queries when busdock is stopped, which lets the same checks serve
        // all three cases.
        c.script();
        const int commits = stateNumber("arb_commits");
        // The report has to read component information, so a rise in the 0x0F requests shows that
        // it ran, whether or not it found something to report.
        const unsigned infoReads = requestsOf(0x0F);
        const size_t reports = events(revoked, "Retimer,SVN,0x00000001");
        const size_t failures255 =
            events(selfTest, accessArgs("ErotARBCommit", 255));
        std::vector<std::string> console;
        // The service runs on a thread of this program, so consoleTexts also catches what the
        // method prints there while the outer busctl call waits for the reply.
        const Command reply = [&] {
            Command r{};
            console = consoleTexts([&] { r = callErot("ARBCommit"); });
            return r;
        }();
        // A self-test event with code 255 is due only while busdock is down. The refused commit
        // with status 2 must not raise one under that code.
        EXPECT_EQ(events(selfTest, accessArgs("ErotARBCommit", 255)),
                  failures255 + (busdock->serving() ? 0 : 1));
        EXPECT_EQ(reply.output, c.reply);
        EXPECT_EQ(stateNumber("arb_commits"), commits + c.commits);
        EXPECT_EQ(requestsOf(0x0F) > infoReads, c.reported);
        // The report's event is in the journal by the time the reply came.
        EXPECT_EQ(events(revoked, "Retimer,SVN,0x00000001"),
                  reports + (c.reported ? 1 : 0));
        EXPECT_THAT(console, Contains("*** Anti-Rollback Commit  ***"));
    }
    // The last case stopped busdock, so a fresh one is started for the tests that follow.
    busdock = std::make_unique<erot_endpoint::Busdock>();
}

TEST_F(Methods, RefusedInformationReadAfterACommitDoesNotHaltTheService)
{
    // Scripts status 5 for the next 0x0F request, which is the information read of the report. The
    // commit before it is untouched and therefore still replies 0.
    erot("reply 15 5");
    const size_t halts = eventsOf("OpenBMC.0.2.0.BootFailure");
    std::vector<std::string> console;
    Command reply{};
    console = consoleTexts([&] { reply = callErot("ARBCommit"); });
    EXPECT_EQ(reply.output, "i 0");
    EXPECT_THAT(console, Contains("Get_Component_Info fail."));
    // An absolute count works here because no other test in this program refuses an information
    // read with status 5. Running the test twice against the same journal would break it.
    EXPECT_EQ(events(selfTest, accessArgs("ErotGetComponentInfo", 5)), 1U);
    EXPECT_EQ(eventsOf("OpenBMC.0.2.0.BootFailure"), halts);
    EXPECT_EQ(property(statusInterface, "Status"), "Unknown");
    // A further call that gets its answer proves that the service is still running. The reply is
    // an array of two variants, the status and then the flag.
    EXPECT_EQ(callErot("GetAutoARBCommit").output, "av 2 i 0 b false");
}

// A silent eROT, with busdock waiting for it in real time as on the board:
// the commit holds the D-Bus thread for five attempts, longer than a D-Bus
// call's default time-out of 25 s.  Writes of the program's own threads
// meanwhile do not wait for it; they arrive once it has answered, all of
// them and in the order written.
TEST_F(Methods, OwnWritesDuringALongCommitDoNotWaitAndArriveInOrder)
{
    constexpr unsigned commitRequest = 0x0D;
    // The old busdock is destroyed before its successor is built. A plain assignment would
    // construct the new one first, and for a moment both would claim the bus.
    busdock.reset();
    busdock = std::make_unique<erot_endpoint::Busdock>("1");
    erot("silent 1");
    const unsigned before = requestsOf(commitRequest);
    const size_t from = service_under_test::signals().size();
    const auto started = std::chrono::steady_clock::now();
    // The call blocks until the commit ends, so it runs on a thread of its own and leaves this one
    // free to write properties in the meantime.
    auto commit =
        std::async(std::launch::async, [] { return callErot("ARBCommit"); });
    // Waits until the model has counted the commit request. From then on the commit is certainly
    // under way, so the writes below fall inside it and not before it.
    ASSERT_TRUE(standby_board::waitFor(
        [&] { return requestsOf(commitRequest) > before; }));

    const auto writing = std::chrono::steady_clock::now();
    SetDbusProperty(statusInterface, "Status", "InProgress");
    // The second write comes from another thread, but join() ends that thread before the third
    // write starts. This fixes the order as InProgress, Fail, Success although two threads take
    // part.
    std::thread([] {
        SetDbusProperty(statusInterface, "Status", "Fail");
    }).join();
    SetDbusProperty(statusInterface, "Status", "Success");
    const auto written = std::chrono::steady_clock::now();
    EXPECT_EQ(commit.get().output, "i 255");
    // Guards the test's own premise: had the commit ended within 25 s, the writes would not have
    // been tried against a call that outlasts the default time-out.
    EXPECT_GT(std::chrono::steady_clock::now() - started, 25s)
        << "the commit did not outlast a call's time-out";
    EXPECT_LT(written - writing, 10s) << "the writes waited for the commit";
    const std::string change =
        "PC " + path + " " + statusInterface + " Status=";
    EXPECT_THAT(service_under_test::signalsSince(from),
                ElementsAreArray({change + "InProgress", change + "Fail",
                                  change + "Success"}));
    EXPECT_EQ(property(statusInterface, "Status"), "Success");

    // The model answers again and the status returns to "Unknown", which other tests expect to
    // find. The default busdock then takes the place of the one that waits in real time.
    erot("silent 0");
    SetDbusProperty(statusInterface, "Status", "Unknown");
    busdock.reset();
    busdock = std::make_unique<erot_endpoint::Busdock>();
}

TEST_F(Methods, AutomaticCommitIsSetAndRead)
{
    struct Case
    {
        std::vector<std::string> args;
        int flag;
        const char* line;
    };
    for (const Case& c :
         {Case{{"b", "true"},
               1,
               "Set Auto ARB Commit Successfully - AutoARBCommit:1"},
          Case{{"b", "false"},
               0,
               "Set Auto ARB Commit Successfully - AutoARBCommit:0"}})
    {
        Command reply{};
        const auto console =
            consoleTexts([&] { reply = callErot("SetAutoARBCommit", c.args); });
        EXPECT_EQ(reply.output, "i 0");
        EXPECT_EQ(stateNumber("auto_arb"), c.flag);
        EXPECT_THAT(console, Contains(c.line));
        EXPECT_EQ(callErot("GetAutoARBCommit").output,
                  std::string("av 2 i 0 b ") + (c.flag ? "true" : "false"));
    }
    // The flag is 1 in the model, but the scripted status 2 refuses the next read. The reply must
    // then carry false beside the status, not the stored flag or one left from an earlier call.
    setState("auto_arb", 1);
    erot("reply 21 2");
    EXPECT_EQ(callErot("GetAutoARBCommit").output, "av 2 i 2 b false");
    // Without its boolean the bus library refuses the call.
    EXPECT_NE(callErot("SetAutoARBCommit").exitCode, 0);
}

TEST_F(Methods, OthersMayOnlyRead)
{
    // The request counts show that a refused call ends at the bus and never reaches the eROT:
    // neither a commit (0x0D) nor a flag setting (0x16) may be added.
    const unsigned commits = requestsOf(0x0D);
    const unsigned sets = requestsOf(0x16);
    for (const auto& [method, args] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"ARBCommit", {}}, {"SetAutoARBCommit", {"b", "true"}}})
    {
        const Command c = callErot(method, args, true);
        EXPECT_NE(c.exitCode, 0) << method;
        EXPECT_THAT(c.output, HasSubstr("ccess denied")) << method;
    }
    EXPECT_EQ(requestsOf(0x0D), commits);
    EXPECT_EQ(requestsOf(0x16), sets);
    EXPECT_EQ(stateNumber("auto_arb"), 0);
    // The same unprivileged caller may still read the flag, so the refusals above depend on the
    // method and not merely on the user.
    EXPECT_EQ(callErot("GetAutoARBCommit", {}, true).output,
              "av 2 i 0 b false");
}

// ---- Trace log -------------------------------------------------------------

nlohmann::json entry(uint64_t timestamp, const std::string& id, uint32_t d1,
                     uint32_t d2, int severity = 5)
{
    // A brace list made up of pairs that each start with a string becomes a JSON object. The
    // manifest entries below are pairs that start with a number and therefore become arrays.
    return {{"timestamp", timestamp},
            {"identifier", id},
            {"data1", d1},
            {"data2", d2},
            {"severity", severity}};
}

// The printed entries among the console lines: time stamp column first.
std::vector<std::string> printedEntries(const std::vector<std::string>& lines)
{
    std::vector<std::string> printed;
    for (const auto& l : lines)
    {
        // The time stamp is right-aligned in 12 columns, so its last digit is at index 11 and a
        // space follows at 12. "           5 AAAA" has eleven spaces and then the 5. The length
        // check comes first to keep both indexes within the line.
        if (l.size() > 13 && l[12] == ' ' && std::isdigit(l[11]))
        {
            printed.push_back(l);
        }
    }
    return printed;
}

// One read of the log: what the eROT holds at that moment and the lines that this read is expected
// to print.
struct TracePass
{
    nlohmann::json log;
    std::vector<std::string> printed;
};

struct TraceCase
{
    // The passes of a case go through the same printer in order, so each expectation depends on
    // what the earlier passes have shown.
    const char* name;
    std::vector<TracePass> passes;
};

const std::string line5 = "           5 AAAA 0x00000001 0x00000002 5";
const std::string line7 = "           7 BBBB 0x00000003 0x00000004 5";
const std::string line7b = "           7 CCCC 0x00000005 0x00000006 5";
const std::string line9 = "           9 DDDD 0x00000007 0x00000008 5";

// The time stamp alone cannot tell what is new. In the first case a repeated entry at 7 is printed
// once, and later only the entry at 9 follows. In the second, BBBB and CCCC share time 7 but
// differ, so both are printed, and neither appears again on the next read. The third drops an
// entry whose fields are all zero.
const TraceCase traceCases[] = {
    {"FiveSevenSevenThenNine",
     {{{entry(5, "AAAA", 1, 2), entry(7, "BBBB", 3, 4), entry(7, "BBBB", 3, 4)},
       {line5, line7}},
      {{entry(5, "AAAA", 1, 2), entry(7, "BBBB", 3, 4)}, {}},
      {{entry(5, "AAAA", 1, 2), entry(7, "BBBB", 3, 4), entry(9, "DDDD", 7, 8)},
       {line9}}}},
    {"TwoAtTheLastTimeStampReadTwice",
     {{{entry(5, "AAAA", 1, 2), entry(7, "BBBB", 3, 4), entry(7, "CCCC", 5, 6)},
       {line5, line7, line7b}},
      {{entry(5, "AAAA", 1, 2), entry(7, "BBBB", 3, 4), entry(7, "CCCC", 5, 6)},
       {}}}},
    {"AllZeroEntryAtTimeZero",
     {{{entry(0, std::string(4, '\0'), 0, 0, 0), entry(123, "ABCD", 0xa, 0xb)},
       {"         123 ABCD 0x0000000a 0x0000000b 5"}}}},
};

class TraceLog :
    public ErotBoard,
    public ::testing::WithParamInterface<TraceCase>
{};

TEST_P(TraceLog, PrintsOnlyWhatItHasNotShown)
{
    TraceLogPrinter printer;
    for (const auto& pass : GetParam().passes)
    {
        setState("trace_log", pass.log);
        const auto console = consoleTexts([&] { PrintDebugTraceLog(printer); });
        // The heading counts what was read, not what is printed: the first pass of the first case
        // says "Got 3 logs:" and prints two lines.
        EXPECT_THAT(console, Contains("Got " + std::to_string(pass.log.size()) +
                                      " logs:"));
        EXPECT_EQ(printedEntries(console), pass.printed);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, TraceLog, ::testing::ValuesIn(traceCases),
                         [](const auto& info) {
                             // GoogleTest makes this part of the test's name and accepts only
                             // letters, digits and underscores there, so the case names have no
                             // spaces.
                             return std::string(info.param.name);
                         });

constexpr const char* fatal = "ResourceEvent.1.2.1.ResourceEROTFatalErrorsOEM";
constexpr const char* nonFatal =
    "ResourceEvent.1.2.1.ResourceEROTNonFatalErrorsOEM";
constexpr const char* selfRecovery = "OpenBMC.0.2.0.AutomaticRecoveryTriggered";

TEST_F(ErotBoard, TraceEntriesRaiseEventsBySeverityAndHealth)
{
    struct Case
    {
        nlohmann::json entry;
        int health;
        std::vector<std::string> ids; // the events in order
    };
    // Severity 4 raises an event only when the health value is not zero, as the first two cases
    // differ in. Severity 3 raises the fatal one even with health 0, and the identifier "BPup"
    // adds the self-recovery event before it.
    const std::vector<Case> cases{
        {entry(10, "NF01", 1, 2, 4), 0x00, {}},
        {entry(11, "NF02", 1, 2, 4), 0x02, {nonFatal}},
        {entry(12, "FA01", 0xdead, 0xbeef, 3), 0x00, {fatal}},
        {entry(13, "BPup", 1, 0, 3), 0x00, {selfRecovery, fatal}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.entry.dump());
        setState("trace_log", nlohmann::json::array({c.entry}));
        setState("health", c.health);
        std::map<std::string, size_t> before;
        for (const char* id : {fatal, nonFatal, selfRecovery})
        {
            before[id] = eventsOf(id);
        }
        // A new printer for each case has shown nothing yet, so the single entry is sure to be
        // printed and judged.
        TraceLogPrinter printer;
        const auto console = consoleTexts([&] { PrintDebugTraceLog(printer); });
        EXPECT_EQ(printedEntries(console).size(), 1U);
        for (const char* id : {fatal, nonFatal, selfRecovery})
        {
            // All three ids are checked in every case. An id that is not listed counts as 0, so an
            // unwanted event fails the test as much as a missing one.
            const size_t wanted = static_cast<size_t>(
                std::count(c.ids.begin(), c.ids.end(), std::string(id)));
            EXPECT_EQ(eventsOf(id), before[id] + wanted) << id;
        }
        if (c.ids.size() == 2)
        {
            // The self-recovery first, then the fatal error.
            const auto at = [](const std::string& id) {
                // Takes the newest entry of the id, which is the one this case has just caused.
                // Two events may carry the same time stamp, hence the comparison with "less or
                // equal".
                return std::stoull(
                    testing_board::journal({"REDFISH_MESSAGE_ID=" + id})
                        .back()
                        .value("__MONOTONIC_TIMESTAMP", "0"));
            };
            EXPECT_LE(at(selfRecovery), at(fatal));
        }
    }
    char args[64];
    // The event shows both data words as eight hex digits without a prefix, here
    // "FA01,0000dead,0000beef", unlike the printed line, which has "0x".
    std::snprintf(args, sizeof args, "FA01,%08x,%08x", 0xdeadU, 0xbeefU);
    EXPECT_GE(events(fatal, args), 1U);
    EXPECT_GE(events(selfRecovery, "ERoT"), 1U);
}

TEST_F(ErotBoard, OverflowedOrUnreadableLogPrintsNothing)
{
    // Severity 3 would raise a fatal event if the entry were evaluated, so its absence shows that
    // an overflowed log is dropped before the entries are looked at.
    setState("trace_log", nlohmann::json::array({entry(50, "OVER", 1, 1, 3)}));
    setState("trace_overflow", true);
    TraceLogPrinter printer;
    auto console = consoleTexts([&] { PrintDebugTraceLog(printer); });
    EXPECT_THAT(console, Contains("Trace log overflowed!"));
    EXPECT_THAT(printedEntries(console), IsEmpty());
    EXPECT_EQ(events(fatal, "OVER,00000001,00000001"), 0U);

    // Five bad replies are scripted in a row for opcode 49, so that repeated attempts fail as
    // well. Together they must give one event, not one for each attempt.
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        erot("reply 49 0 0");
    }
    const size_t before =
        testing_board::journal({"REDFISH_MESSAGE_ID=" + std::string(selfTest)})
            .size();
    console = consoleTexts([&] { PrintDebugTraceLog(printer); });
    const auto after =
        testing_board::journal({"REDFISH_MESSAGE_ID=" + std::string(selfTest)});
    // An assertion that ends the test on a mismatch, because back() on an empty list would be
    // undefined.
    ASSERT_EQ(after.size(), before + 1);
    // The text ends at the minus sign: the code has to be negative, but its value is left open.
    EXPECT_THAT(after.back().value("REDFISH_MESSAGE_ARGS", ""),
                HasSubstr("ErotGetTraceLog; Return code: -"));
}

// ---- BKC manifest ----------------------------------------------------------

struct ManifestCase
{
    const char* name;
    nlohmann::json entries; // null: a refused read
    bool result;
    std::vector<std::string> lines;
    std::map<std::string, uint32_t> versions; // the others stay 0
    std::map<std::string, std::string> appended;
};

// One 0x601 entry sets the version and text of all three Retimer keys. Entries 0x700 and 0x103 are
// printed and change nothing else. For 0x400 sent twice, the map keeps the later version, 6, while
// the text collects both as "0x000000050x00000006".
const ManifestCase manifestCases[] = {
    {"Empty", nlohmann::json::array(), true, {"Got 0 entries:"}, {}, {}},
    {"OneRetimerEntryForAllThree",
     {{0x601, 7}},
     true,
     {"Got 1 entries:", "0x601version 0x00000007"},
     {{"Retimer", 7}, {"Retimer_1", 7}, {"Retimer_2", 7}},
     {{"Retimer", "0x00000007"},
      {"Retimer_1", "0x00000007"},
      {"Retimer_2", "0x00000007"}}},
    {"VrAndUnknownOnlyPrinted",
     {{0x700, 3}, {0x103, 4}},
     true,
     {"Got 2 entries:", "0x700version 0x00000003", "0x103version 0x00000004"},
     {},
     {}},
    {"UbbFpgaTwice",
     {{0x400, 5}, {0x400, 6}},
     true,
     {"0x400version 0x00000005", "0x400version 0x00000006"},
     {{"UBB_FPGA", 6}},
     {{"UBB_FPGA", "0x000000050x00000006"}}},
    {"RefusedRead", nullptr, false, {}, {}, {}},
};

class Manifest :
    public ErotBoard,
    public ::testing::WithParamInterface<ManifestCase>
{};

TEST_P(Manifest, VersionsReachTheMapAndTheTexts)
{
    const ManifestCase& c = GetParam();
    if (c.entries.is_null())
    {
        erot("reply 7 5");
    }
    else
    {
        setState("bkc_entries", c.entries);
    }
    const std::vector<std::string> names{
        "ROT",     "APCFG",     "SMC-FW",    "SMC-FPGA", "UBB_FPGA", "IFWI",
        "Retimer", "Retimer_1", "Retimer_2", "VR",       "RM",       "BUNDLE"};
    // The texts outlive a single service object and grow with every manifest read, so each case
    // compares against what was there before it.
    std::map<std::string, std::string> before;
    for (const auto& n : names)
    {
        before[n] = BkcVersionText(n);
    }
    const size_t refusals =
        events(selfTest, accessArgs("ErotGetBKCManifest", 5));
    // A fresh service starts with all versions at 0, which is what the names without an expected
    // version are checked against.
    SecureBootService service(nullptr, false, SecureBootService::Unread{});
    // Starts as the opposite of the expected result, so the check cannot pass on the initial
    // value.
    bool result = !c.result;
    const auto console =
        consoleTexts([&] { result = ReadBKCManifest(service); });
    EXPECT_EQ(result, c.result);
    EXPECT_TRUE(inOrder(console, c.lines));
    // The map has its twelve keys from the start, and an entry with an unknown component id must
    // not add another.
    EXPECT_EQ(service.bkcManifestMap.size(), 12U);
    for (const auto& n : names)
    {
        const auto v = c.versions.find(n);
        EXPECT_EQ(uint32_t{service.bkcManifestMap.at(n).version},
                  v == c.versions.end() ? 0U : v->second)
            << n;
        const auto t = c.appended.find(n);
        EXPECT_EQ(BkcVersionText(n),
                  before[n] + (t == c.appended.end() ? "" : t->second))
            << n;
    }
    EXPECT_EQ(events(selfTest, accessArgs("ErotGetBKCManifest", 5)),
              refusals + (c.entries.is_null() ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(Table, Manifest, ::testing::ValuesIn(manifestCases),
                         [](const auto& info) {
                             return std::string(info.param.name);
                         });

// ---- Revocation report -----------------------------------------------------

constexpr const char* revokeFailed = "ResourceEvent.1.2.1.RevocationFailedOEM";

struct RevocationCase
{
    const char* name;
    nlohmann::json ids;
    nlohmann::json fields;
    // id, args, log line ending
    std::vector<std::array<std::string, 3>> reported;
};

// State 2 is reported as a success, 1 as a failure and 0 not at all. The field keys are component
// ids in decimal, so "1024" is 0x400 and "259" is 0x103. The unknown 0x103 is skipped without
// stopping the walk, as 0x500 after it is still reported. Where no version is available, the
// argument text ends after "SVN,".
const RevocationCase revocationCases[] = {
    {"NoEntries", nlohmann::json::array(), nlohmann::json::object(), {}},
    {"PowerManagerIsRM",
     {0x800},
     {{"2048", {{"0", {{"svn_revocation", 2}}}}}},
     {{revoked, "RM,SVN,0x00000001", "RM SVN Revocation success"}}},
    {"UnknownBetweenKnownSkipped",
     {0x400, 0x103, 0x500},
     {{"1024", {{"0", {{"svn_revocation", 2}}}}},
      {"259", {{"0", {{"svn_revocation", 2}}}}},
      {"1280", {{"0", {{"svn_revocation", 1}}}}}},
     {{revoked, "UBB_FPGA,SVN,0x00000001", "UBB_FPGA SVN Revocation success"},
      {revokeFailed, "IFWI,SVN,0x00000001", "IFWI SVN Revocation failed"}}},
    {"NotRequestedSaysNothing",
     {0x400},
     {{"1024", {{"0", {{"svn_revocation", 0}}}}}},
     {}},
    {"ActiveSvnInFullWidth",
     {0x200, 0x300},
     {{"512", {{"0", {{"svn", 0x1A2B}, {"svn_revocation", 2}}}}},
      {"768",
       {{"1", {{"svn", 0x1A2B}, {"active", 2}, {"svn_revocation", 2}}}}}},
     {{revoked, "SMC,SVN,0x00001a2b", "SMC SVN Revocation success"},
      {revoked, "SMC_FPGA,SVN,0x00001a2b", "SMC_FPGA SVN Revocation success"}}},
    {"InactivePendingHasNoVersion",
     {0x600},
     {{"1536", {{"1", {{"svn_revocation", 1}}}}}},
     {{revokeFailed, "Retimer,SVN,", "Retimer SVN Revocation failed"}}},
};

class Revocation :
    public ErotBoard,
    public ::testing::WithParamInterface<RevocationCase>
{};

TEST_P(Revocation, EventsUnderTheReportNames)
{
    const RevocationCase& c = GetParam();
    setState("component_ids", c.ids);
    setState("component_fields", c.fields);
    const size_t successes = eventsOf(revoked);
    const size_t failures = eventsOf(revokeFailed);
    std::vector<std::pair<size_t, size_t>> before;
    // Event and log line are counted separately for each expected report, since other tests cause
    // some of the same ones.
    for (const auto& [id, args, line] : c.reported)
    {
        before.emplace_back(events(id, args),
                            standby_board::journalCountWithId(id, line));
    }
    // The semaphore starts at 0. The sem_trywait at the end must fail, which shows that the report
    // did not post it.
    sem_t section;
    sem_init(&section, 0, 0);
    ReportSvnRevocation(BootSectionHandle{&section, true});
    // Index 0 counts successes and 1 failures. Comparing the totals of both ids catches reports
    // that the table does not list, such as one for the skipped 0x103.
    size_t wanted[2]{};
    for (size_t i = 0; i < c.reported.size(); ++i)
    {
        const auto& [id, args, line] = c.reported[i];
        ++wanted[id == revoked ? 0 : 1];
        EXPECT_EQ(events(id, args), before[i].first + 1) << args;
        EXPECT_EQ(standby_board::journalCountWithId(id, line),
                  before[i].second + 1)
            << line;
    }
    EXPECT_EQ(eventsOf(revoked), successes + wanted[0]);
    EXPECT_EQ(eventsOf(revokeFailed), failures + wanted[1]);
    EXPECT_NE(sem_trywait(&section), 0);
    sem_destroy(&section);
}

INSTANTIATE_TEST_SUITE_P(Table, Revocation,
                         ::testing::ValuesIn(revocationCases),
                         [](const auto& info) {
                             return std::string(info.param.name);
                         });

// ---- Publication and cache -------------------------------------------------

std::vector<std::string> published(const std::string& interface)
{
    // Read in the order of imageSet, so that the result can be compared directly with the texts of
    // a record.
    std::vector<std::string> texts;
    for (const auto& name : imageSet)
    {
        texts.push_back(property(interface, name));
    }
    return texts;
}

ImageInfoRecord recordOf(const std::string& tag)
{
    // Gives each text its own value, "one-0" to "one-8" for the tag "one-", so that two swapped
    // properties would be noticed.
    ImageInfoRecord r;
    for (size_t i = 0; i < r.texts.size(); ++i)
    {
        r.texts[i] = tag + std::to_string(i);
    }
    return r;
}

std::vector<std::string> textsOf(const ImageInfoRecord& r)
{
    return {r.texts.begin(), r.texts.end()};
}

size_t changesOn(const std::vector<std::string>& signals,
                 const std::string& interface)
{
    return static_cast<size_t>(
        std::count_if(signals.begin(), signals.end(), [&](const auto& l) {
            // The space after the interface name ends the match there. Without it, changes on
            // Retimer_1 would also count for Retimer.
            return l.rfind("PC " + path + " " + interface + " ", 0) == 0;
        }));
}

TEST(Publication, FirstRetimersTextsAlsoGoToTheRetimerInterface)
{
    const size_t from = service_under_test::signals().size();
    // Component 0x601 writes its nine texts to Retimer_1 and to Retimer. 0x600, published after
    // it, replaces those on Retimer and leaves Retimer_1 alone. Only changes are signalled, so the
    // counts of 9 rely on texts that the interfaces did not hold before.
    PublishImageInfo(0x601, recordOf("one-"));
    auto seen = service_under_test::signalsSince(from);
    EXPECT_EQ(changesOn(seen, prefix + "Retimer_1"), 9U);
    EXPECT_EQ(changesOn(seen, prefix + "Retimer"), 9U);
    EXPECT_EQ(published(prefix + "Retimer"), textsOf(recordOf("one-")));
    PublishImageInfo(0x600, recordOf("zero-"));
    EXPECT_EQ(published(prefix + "Retimer"), textsOf(recordOf("zero-")));
    EXPECT_EQ(published(prefix + "Retimer_1"), textsOf(recordOf("one-")));
}

TEST(Publication, UnknownComponentIsLoggedAndWritesNothing)
{
    for (uint32_t id : {0x000U, 0x603U})
    {
        const size_t from = service_under_test::signals().size();
        bool result = false;
        const auto console = consoleTexts(
            [&] { result = PublishImageInfo(id, recordOf("x-")); });
        // An unknown component is no failure to the caller: the result is true although nothing is
        // written.
        EXPECT_TRUE(result);
        // Eleven lines: the heading, one for each of the nine texts, and the closing message. The
        // texts are printed before the component is looked up.
        ASSERT_EQ(console.size(), 11U);
        EXPECT_EQ(console.front(),
                  "Updating to the cache information to DBUS...");
        EXPECT_EQ(console[1], "currentSWVersion: x-0");
        EXPECT_EQ(console.back(), "Unknown Firmware type. Cannot cache the "
                                  "information from signature.");
        EXPECT_THAT(service_under_test::signalsSince(from), IsEmpty());
    }
}

TEST(Publication, FailedWriteIsLoggedAndTheNextFollows)
{
    ImageInfoRecord r = recordOf("bundle-");
    // Index 5 is ComponentDetails. D-Bus strings must be valid UTF-8, and the bytes ff and fe
    // never occur in it. Texts 6 and 8 come after the refused one, so finding them published shows
    // that the loop went on.
    r.texts[5] = "\xff\xfe not text"; // refused by the bus library
    const auto console = consoleTexts([&] { PublishImageInfo(0x900, r); });
    EXPECT_THAT(console,
                Contains("Set Dbus property - ComponentDetails is unreachable "
                         "in Dbus interface " +
                         prefix + "BUNDLE"));
    EXPECT_EQ(property(prefix + "BUNDLE", "BKC_Version"), "bundle-6");
    EXPECT_EQ(property(prefix + "BUNDLE", "SVNRevokeStatus"), "bundle-8");
}

AHDR headerWith(uint32_t version, const std::string& details)
{
    // The header starts out all zero, so shorter details are followed by zero bytes. The text is
    // copied by its own length and must not be longer than the field.
    AHDR h{};
    std::memcpy(h.magic, "AHDR", 4);
    h.currentSWVersion = version;
    h.securityVersionNumber = 0x1A2B;
    h.signingKeyId = 7;
    h.customerId = 0x1;
    h.variantId = 0xBEEF;
    std::memcpy(h.componentDetails, details.data(), details.size());
    return h;
}

TEST(ImageInformation, TextsOfTheHeaderTheManifestAndTheEntry)
{
    struct Case
    {
        const char* name;
        AHDR header;
        std::optional<BKCManifestEntry> bkc;
        std::optional<ComponentInfoRecord> info;
        std::vector<std::string> texts;
    };
    // The two records differ only in the component id. With 0x400 instead of 0x500 both revocation
    // texts turn into "NaN", so the id alone decides whether the record is used.
    ComponentInfoRecord own{};
    own.info.componentId = 0x500;
    own.info.keyRevocationStatus = 1;
    own.info.svnRevocationStatus = 2;
    ComponentInfoRecord other = own;
    other.info.componentId = 0x400;
    // Versions are written with eight hex digits, customer and variant with four, revocation
    // states with two. A missing manifest entry and one with version 0 both give "NaN". Characters
    // that cannot be printed become dots, so "a\nb\x7f" reads "a.b.".
    const std::vector<Case> cases{
        {"full",
         headerWith(0x00010203, "board1"),
         BKCManifestEntry{0x500, 0x12345678},
         own,
         {"0x00010203", "0x00001a2b", "0x00000007", "0x0001", "0xbeef",
          "board1", "0x12345678", "0x01", "0x02"}},
        {"no BKC version, no entry",
         headerWith(0x12345678, "a\nb\x7f"),
         BKCManifestEntry{0x500, 0},
         std::nullopt,
         {"0x12345678", "0x00001a2b", "0x00000007", "0x0001", "0xbeef", "a.b.",
          "NaN", "NaN", "NaN"}},
        {"entry of another component",
         headerWith(1, ""),
         std::nullopt,
         other,
         {"0x00000001", "0x00001a2b", "0x00000007", "0x0001", "0xbeef", "",
          "NaN", "NaN", "NaN"}},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(textsOf(DeriveImageInfo(c.header, c.bkc ? &*c.bkc : nullptr,
                                          c.info ? &*c.info : nullptr, 0x500)),
                  c.texts)
            << c.name;
    }
}

// "Image store written by ubb-imagegen on both sides, side B's RM header
// with its own version; the SMC runs from side A."
class StoredImages : public ErotBoard
{
  protected:
    // A file that is missing or too short leaves zeros in the header, so it cannot match the
    // version expected of side B.
    static uint32_t headerVersion(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        AHDR h{};
        in.read(reinterpret_cast<char*>(&h), sizeof h);
        return h.currentSWVersion;
    }
    static std::string hexVersion(uint32_t v)
    {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08x", v);
        return text;
    }
    static void SetUpTestSuite()
    {
        // This function hides the one of the base class, so GoogleTest would not run that one by
        // itself, and busdock would not be started.
        ErotBoard::SetUpTestSuite();
        const std::string gen =
            testing_board::buildPath("sim/imagegen/ubb-imagegen");
        // The sides get different RM versions, 0x0a000800 and 0x0b000800, so the published version
        // tells which side's header was read.
        for (const auto& [side, version] :
             std::vector<std::pair<std::string, std::string>>{
                 {"A", "0x0a000800"}, {"B", "0x0b000800"}})
        {
            ASSERT_EQ(
                run({gen, "--out", std::string(imageStoreRoot) + "/" + side,
                     "--set", "rm.version=" + version, "--set",
                     "rm.details=board1"})
                    .exitCode,
                0);
        }
    }
};

TEST_F(StoredImages, HeaderOfTheSideTheErotBoots)
{
    SecureBootService service(nullptr, false, SecureBootService::Unread{});
    // Version 0 means that the manifest has nothing for RM, which is why BKC_Version is expected
    // to be "NaN" below.
    service.bkcManifestMap.at("RM").version = 0;
    for (const auto& [side, line, version] :
         std::vector<std::tuple<uint32_t, std::string, uint32_t>>{
             {0, "Cache RM Activate AHDR", 0x0a000800},
             {1, "Cache RM Inactivate AHDR", 0x0b000800}})
    {
        // The recorded side chooses the header: 0 takes the active one from side A, 1 the inactive
        // one from side B. The line "Process inactive_AHDR" may appear in the second case only.
        service.bootPartitionRecord.sides[0x800] = side;
        const auto console = consoleTexts([&] {
            ImageInfoCache(service, CreateImageProcessStrategy(service, 0x800),
                           "RM", 0x800);
        });
        EXPECT_TRUE(inOrder(
            console, {"Start to cache the information from signature...", line,
                      "Updating to the cache information to DBUS..."}));
        EXPECT_EQ(
            side == 1,
            std::find_if(console.begin(), console.end(), [](const auto& l) {
                return l.rfind("Process inactive_AHDR", 0) == 0;
            }) != console.end());
        EXPECT_EQ(property(prefix + "RMC", "Version"), hexVersion(version));
        EXPECT_EQ(property(prefix + "RMC", "ComponentDetails"), "board1");
        EXPECT_EQ(property(prefix + "RMC", "BKC_Version"), "NaN");
        EXPECT_EQ(property(prefix + "RMC", "SVNRevokeStatus"), "NaN");
    }
    EXPECT_EQ(headerVersion(std::string(imageStoreRoot) + "/B/rm.ahdr"),
              0x0b000800U);
}

TEST_F(StoredImages, RootOfTrustFromTheServiceRecordsUnderItsFixedKey)
{
    // The headers come from the service's own records here, so no image strategy is needed and
    // nullptr is passed. The name handed over is "eRoT", yet manifest and component information
    // are found under "ROT".
    SecureBootService service(nullptr, false, SecureBootService::Unread{});
    service.serviceAhdrs.erotActive = headerWith(0x11111111, "active");
    service.serviceAhdrs.erotInactive = headerWith(0x22222222, "inactive");
    service.bkcManifestMap.at("ROT").version = 9;
    service.componentInfoMap.at("ROT").info.componentId = 0x100;
    service.componentInfoMap.at("ROT").info.keyRevocationStatus = 2;
    // Side 1 differs from the side in use, so the inactive header with 0x22222222 must be
    // published. The component id matches 0x100, so the untouched SVN state reads "0x00" and not
    // "NaN".
    service.bootPartitionRecord.sides[0x100] = 1; // InUseSide is 0
    const auto console =
        consoleTexts([&] { ImageInfoCache(service, nullptr, "eRoT", 0x100); });
    EXPECT_THAT(console, Contains("Cache eRoT Inactivate AHDR"));
    EXPECT_EQ(published(erotInterface),
              (std::vector<std::string>{
                  "0x22222222", "0x00001a2b", "0x00000007", "0x0001", "0xbeef",
                  "inactive", "0x00000009", "0x02", "0x00"}));

    // Component 0x103 has no header to choose. The exact list of two lines shows that the work
    // stops before the texts are printed, and no signal may follow.
    const size_t from = service_under_test::signals().size();
    EXPECT_EQ(
        consoleTexts([&] { ImageInfoCache(service, nullptr, "X", 0x103); }),
        (std::vector<std::string>{
            "Start to cache the information from signature...",
            "Unknow FW type when cache to the information from "
            "signature."}));
    EXPECT_THAT(service_under_test::signalsSince(from), IsEmpty());
}

// ---- log_nv check ----------------------------------------------------------

// "The persistent log partition as the board mounts it."
class LogPartition : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        // Undoes whatever a test did to the mounts. The extra mount is detached before its
        // directory is removed, and the proper path is created before it is mounted again. The
        // result of umount2 is ignored, as most tests never make that extra mount.
        umount2("/run/initramfs/log_nv_old", MNT_DETACH);
        fs::remove("/run/initramfs/log_nv_old");
        fs::create_directories(logNvPath);
        if (!mounted())
        {
            mountLogNv(logNvPath);
        }
    }
    static bool mounted()
    {
        std::ifstream mounts("/proc/mounts");
        std::string line;
        while (std::getline(mounts, line))
        {
            // Fields in the mount table are separated by spaces, so the spaces on both sides
            // demand the whole path and keep out a longer one with the same start.
            if (line.find(std::string(" ") + logNvPath + " ") !=
                std::string::npos)
                return true;
        }
        return false;
    }
    static void mountLogNv(const std::string& where)
    {
        fs::create_directories(where);
        ASSERT_EQ(mount("log_nv", where.c_str(), "tmpfs", 0, "size=1m"), 0)
            << std::strerror(errno);
    }
    // The event of the outcome and the timing line after it.
    static double timing(const std::vector<std::string>& console)
    {
        // stod reads the number after the heading and ignores what follows it. A missing line is
        // reported through ADD_FAILURE, because the ASSERT macros cannot be used in a function
        // that returns a value; the -1 then fails the caller's comparison too.
        const std::string head = "log_nv first-access took ";
        for (const auto& l : console)
        {
            if (l.rfind(head, 0) == 0)
                return std::stod(l.substr(head.size()));
        }
        ADD_FAILURE() << "no timing line";
        return -1;
    }
};

TEST_F(LogPartition, MountedFromTheStartRecordsTheOutcome)
{
    for (const char* outcome : {"Secure boot success.", "Skip Secure Boot"})
    {
        const size_t before = standby_board::journalCountWithId(
            "OpenBMC.0.2.0.BootSuccess", outcome);
        const auto console = consoleTexts([&] { CheckLogNvAccess(outcome); });
        EXPECT_EQ(standby_board::journalCountWithId("OpenBMC.0.2.0.BootSuccess",
                                                    outcome),
                  before + 1);
        EXPECT_GE(timing(console), 0.0);
    }
    // Both outcomes above must have left an event with the argument "Secure". "At least" allows
    // for events from other tests.
    EXPECT_GE(events("OpenBMC.0.2.0.BootSuccess", "Secure"), 2U);
}

TEST_F(LogPartition, LateMountIsWaitedFor)
{
    ASSERT_EQ(umount2(logNvPath, 0), 0) << std::strerror(errno);
    std::vector<std::string> console;
    // The check blocks until it finds the mount, so it runs on its own thread. Its console lines
    // are read only after join().
    std::thread check([&console] {
        console =
            consoleTexts([] { CheckLogNvAccess("Secure boot success."); });
    });
    // The mount appears 2.5 s of board time after the start, when the first look has already
    // missed it. toReal turns that into the scaled time that the program runs in.
    std::this_thread::sleep_for(common::time::toReal(2500ms));
    mountLogNv(logNvPath);
    check.join();
    // Seen at the next look at the mount table, 10 s after the first.
    EXPECT_GE(timing(console), 10.0);
}

TEST_F(LogPartition, ListedButGoneIsABootFailure)
{
    // A second mount with the source name "log_nv" keeps an entry in the mount table while the
    // real directory is unmounted and removed. The check therefore stops waiting but cannot reach
    // the path, and must record a boot failure in place of the outcome it was given.
    mountLogNv("/run/initramfs/log_nv_old");
    ASSERT_EQ(umount2(logNvPath, 0), 0) << std::strerror(errno);
    fs::remove(logNvPath);
    const size_t before = standby_board::journalCountWithId(
        "OpenBMC.0.2.0.BootFailure", "Boot failure - NvCheckFail.");
    const auto console =
        consoleTexts([] { CheckLogNvAccess("Secure boot success."); });
    EXPECT_THAT(console, Contains(std::string("Cannot access ") + logNvPath));
    EXPECT_EQ(standby_board::journalCountWithId("OpenBMC.0.2.0.BootFailure",
                                                "Boot failure - NvCheckFail."),
              before + 1);
    EXPECT_GE(timing(console), 0.0);
}

} // namespace
