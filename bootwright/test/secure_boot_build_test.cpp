// bootwright as a process on the simulated board, building its secure boot
// service from busdock and the eROT model: the cold main road, then one
// table of eROT set-ups with the lines, events, model state and D-Bus
// values each must give.

#include "board_test.hpp"
#include "erot_endpoint.hpp"
#include "process.hpp"
#include "standby_board.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using erot_endpoint::erot;
using standby_board::bootwrightProperty;
using standby_board::quoted;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_board::Daemon;

constexpr const char* retryFail = "ResourceEvent.1.2.1.ResourceRetryFailOEM";
constexpr const char* bootFailure = "OpenBMC.0.2.0.BootFailure";
constexpr const char* stateEvent = "ResourceEvent.1.2.1.RevocationStateOEM";
// The wait for construction ends on this text as well as on `built`, so a case that halts doesn't
// have to run into the timeout.
constexpr const char* halted = "*** Leave Boot Critical Section. ***";
// The first line after construction: the UBB regulator job's.
constexpr const char* built = "VR config path: ";

// Asks the model anew at each call, so the result is a snapshot; take it after the event whose
// effect is to be checked. A reply that isn't JSON throws and fails the test.
nlohmann::json erotState()
{
    return nlohmann::json::parse(erot("state"));
}

// The value travels as JSON text, so a string keeps its quotes: a persist record is sent as `state
// set persist "0c01..."`, an array as `[]`.
void setState(const std::string& key, const nlohmann::json& value)
{
    erot("state set " + key + " " + value.dump());
}

size_t eventsWithArgs(const std::string& id, const std::string& args)
{
    size_t n = 0;
    // The journal isn't emptied between tests, so callers count before starting bootwright and
    // compare with a later count.
    for (const auto& e : testing_board::journal({"REDFISH_MESSAGE_ID=" + id}))
    {
        // The arguments must match as a whole. An entry without arguments counts as one with empty
        // arguments.
        n += e.value("REDFISH_MESSAGE_ARGS", "") == args;
    }
    return n;
}

// For ("ErotBPRRead", 3) this gives "[Secure-Boot] eRoT API,ErotBPRRead,3 times.", which
// eventsWithArgs compares character by character.
std::string retryArgs(const std::string& command, int attempt)
{
    return "[Secure-Boot] eRoT API," + command + "," + std::to_string(attempt) +
           " times.";
}

// Opcodes go to the model in decimal, so 0x10 is asked for as "count 16". A reply that doesn't
// start with a number makes stoul throw.
unsigned requests(unsigned opcode)
{
    return static_cast<unsigned>(
        std::stoul(erot("count " + std::to_string(opcode))));
}

// "Cold board, busdock serving bus 15, eROT factory-fresh"; bootwright
// starts on it in each test.  fusewarden answers the RM's digest requests
// of the secure boot, so the boot goes on to the report after the copy.
class ColdBoardWithErot : public ::testing::Test
{
  protected:
    // Derived fixtures inherit this static pair, so each suite of this file starts its own
    // fusewarden once and stops it after its last test.
    static void SetUpTestSuite()
    {
        fusewarden = standby_board::startOwner(
            {testing_board::buildPath("fusewarden/fusewarden")},
            "xyz.openbmc_project.rm");
    }
    static void TearDownTestSuite()
    {
        fusewarden.reset();
    }

    void SetUp() override
    {
        // The common starting point comes first: derived fixtures and the tests' own set-ups
        // change single lines, registers and model values afterwards, and calling this later would
        // undo their work on the board.
        standby_board::coldBoard();
        standby_board::setLine("GPU_BASE_PWR_EN", 0);
        // busdock outlives the single test and is started again only when it is gone or no longer
        // serving. The eROT is therefore made factory-fresh separately for each test, after
        // busdock is known to be there.
        if (!busdock || !busdock->serving())
        {
            busdock = std::make_unique<erot_endpoint::Busdock>();
        }
        erot_endpoint::factoryErot();
    }

    void start()
    {
        daemon = standby_board::startOwner(
            {testing_board::buildPath("bootwright/bootwright")},
            "xyz.openbmc_project.Bootwright");
    }

    // Waits until construction completed or halted.
    void startAndWaitForTheService()
    {
        start();
        // A failed ASSERT leaves only this helper, not the calling test, and a halt satisfies the
        // wait too. Tests that need a finished construction must still check completed()
        // themselves.
        ASSERT_TRUE(standby_board::waitFor([this] {
            return output().find(built) != std::string::npos ||
                   output().find(halted) != std::string::npos;
        })) << output();
    }

    std::string output() const
    {
        // Before start() there is no daemon, and the output is then empty rather than a null
        // dereference.
        return daemon ? daemon->output() : "";
    }

    std::vector<std::string> console() const
    {
        return standby_board::consoleTextsOf(output());
    }

    bool completed() const
    {
        // `built` is printed only after construction, so finding it shows that construction got
        // through. The wait above can also end without it, on `halted`.
        return output().find(built) != std::string::npos;
    }

    // The two static processes are shared by the tests of all suites here, while `daemon` belongs
    // to one fixture object, so each test gets its own bootwright and its own output.
    static inline std::unique_ptr<erot_endpoint::Busdock> busdock;
    static inline std::unique_ptr<Daemon> fusewarden;
    std::unique_ptr<Daemon> daemon;
};

// Follows one undisturbed cold start in three stages: the console texts of construction, the
// values published once the copy is reported, and the scratch folders left on disk. Sides 0 and 1
// of the eROT get different values, so a mix-up of active and inactive entry shows.
TEST_F(ColdBoardWithErot, MainRoadReadsPublishesAndPreparesTheScratchArea)
{
    // Construction takes the revocation states of the later entry of the
    // two, the inactive one; the report after the copy those of the active
    // one.  The header texts come from the active one.
    setState("component_fields",
             {{"0x100",
               {{"0",
                 {{"sw_version", 0x01020304},
                  {"svn", 0x1a},
                  {"signing_key", 3},
                  {"customer", 0x12},
                  {"variant", 0x34},
                  {"details", "eRoT fw\x01"},
                  {"key_revocation", 1},
                  {"svn_revocation", 2}}},
                {"1", {{"key_revocation", 2}, {"svn_revocation", 1}}}}}});
    // This table is keyed by the decimal component id, unlike component_fields above: "256" is
    // 0x100, the eROT, whose BKC_Version is expected below as 0x00000007.
    setState("bkc", {{"256", 0x00000007}});
    // Without this, folders left by an earlier run would be checked below instead of ones
    // bootwright made itself.
    fs::remove_all("/tmp/secure-boot");
    const std::string reported = "EROT,SVN,completed";
    const size_t reports = eventsWithArgs(stateEvent, reported);
    startAndWaitForTheService();
    ASSERT_TRUE(completed()) << output();
    const std::string out = output();
    // Only the output up to `built` is searched, so a text printed later, such as in the report
    // after the copy, can't stand in for a missing construction line.
    EXPECT_TRUE(standby_board::inOrder(
        standby_board::consoleTextsOf(out.substr(0, out.find(built))),
        {"=== Read BKC Manifest ====",
         "Got 12 entries:",
         "=== Initialize the Secure Boot Service ====",
         "*** Get SMC Persist  ***",
         "Sending Active Flash Config Read Command",
         "*** Read Boot Partition Record  ***",
         "The count of the BPR read from RoT is 12",
         "Component ID: 0x300",
         "Get SMC FPGA BPR successfully, don't need to do auto recovery.",
         "Current Boot Partition Record:",
         "[Component Id: 0x300, Side: 0]",
         "Read the Componet info FwType eRoT",
         "Fetching eRoT active AHDR...",
         "Current SW Version: 0x1020304",
         "SVN: 0x1a",
         "Signing key ID: 0x3",
         "Customer ID: 0x12",
         "Variant ID: 0x34",
         "Active: 0x1",
         "Secure boot status: 0x1",
         "BKC good: 0x1",
         "Component Details: eRoT fw.",
         "Read the Componet info FwType eRoT",
         "Fetching eRoT inactive AHDR...",
         "Read the Componet info FwType SMCFPGA",
         "Fetching SMC-FPGA active AHDR...",
         "Cache ROT Activate AHDR",
         "KeyRevokeStatus: 0x02",
         "SVNRevokeStatus: 0x01",
         "Cache SMC-FW Activate AHDR",
         "Cache SMC-FPGA Activate AHDR",
         "Cache APCFG Activate AHDR"}))
        << output();
    EXPECT_THAT(output(), HasSubstr("SMC FPGA Active Image hash from RoT: "));
    EXPECT_THAT(output(), Not(HasSubstr("Do SMC Reset")));
    const nlohmann::json state = erotState();
    EXPECT_TRUE(state.at("reset_requests").empty());
    EXPECT_TRUE(state.at("reasons_set").empty());

    // The properties below must not be read earlier. Construction takes KeyRevokeStatus 0x02 and
    // SVNRevokeStatus 0x01 from side 1, and only the report after the copy replaces them with side
    // 0's 0x01 and 0x02.
    ASSERT_TRUE(standby_board::waitFor([&] {
        return eventsWithArgs(stateEvent, reported) > reports;
    })) << output();
    // Published numbers have a fixed width, unlike the console's: svn 0x1a becomes 0x0000001a,
    // customer 0x12 becomes 0x0012. The unprintable last byte of the details is shown as a dot.
    const std::vector<std::pair<std::string, std::string>> erotTexts{
        {"Version", "0x01020304"},      {"SecurityVersion", "0x0000001a"},
        {"SigningKeyId", "0x00000003"}, {"CustomerId", "0x0012"},
        {"VariantId", "0x0034"},        {"ComponentDetails", "eRoT fw."},
        {"BKC_Version", "0x00000007"},  {"KeyRevokeStatus", "0x01"},
        {"SVNRevokeStatus", "0x02"}};
    for (const auto& [name, text] : erotTexts)
    {
        EXPECT_EQ(bootwrightProperty("SecureImageInfo.EROT", name),
                  quoted(text))
            << name;
    }
    EXPECT_EQ(bootwrightProperty("SecureImageInfo.SMC", "ComponentDetails"),
              quoted("SMC side A"));
    EXPECT_EQ(
        bootwrightProperty("SecureImageInfo.SMC_FPGA", "ComponentDetails"),
        quoted("SMC_FPGA side A"));
    EXPECT_EQ(bootwrightProperty("SecureImageInfo.APCFG", "Version"),
              quoted("0x00010000"));
    EXPECT_EQ(bootwrightProperty("SecureImageInfo.EROT", "UpdateOnReboot"),
              "b false\n");
    for (const char* path :
         {"/tmp/secure-boot", "/tmp/secure-boot/A", "/tmp/secure-boot/B"})
    {
        struct stat st
        {};
        // lstat doesn't follow links, so a symbolic link to a directory would fail the S_ISDIR
        // check.
        ASSERT_EQ(lstat(path, &st), 0) << path;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
        EXPECT_EQ(st.st_uid, 0U) << path;
        // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0700, with
        // nothing for group or others.
        EXPECT_EQ(st.st_mode & 07777, 0700U) << path;
    }
}

// A link planted where a scratch folder belongs must be replaced by a real folder, without the
// file it points to being written or removed.
TEST_F(ColdBoardWithErot, ScratchFolderMadeAsALinkIsMadeAnew)
{
    fs::remove_all("/tmp/secure-boot");
    fs::create_directories("/tmp/secure-boot");
    const std::string target = "/tmp/elsewhere-file";
    {
        std::ofstream(target) << "keep me";
    }
    fs::create_symlink(target, "/tmp/secure-boot/A");
    startAndWaitForTheService();
    ASSERT_TRUE(completed()) << output();
    EXPECT_THAT(output(), HasSubstr("Scratch folder /tmp/secure-boot/A was"));
    // symlink_status looks at the entry itself; is_directory on the bare path would also accept a
    // link that leads to a directory.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status("/tmp/secure-boot/A")));
    std::ifstream in(target);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");
    fs::remove(target);
}

// ---- One table of construction cases ---------------------------------------

struct BuildCase
{
    const char* name;
    // Runs after the fixture's SetUp, so it changes a factory-fresh eROT, and before the events
    // are counted.
    std::function<void()> setUp; // the eROT before bootwright starts
    // Chooses which group of checks follows: a halt must leave ManualRecovery, one more boot
    // failure event and a free semaphore, while the other cases must complete.
    bool halts;
    std::vector<std::string> lines; // console texts, in order
    // Journal entries: message id, arguments, how many more than before.
    std::vector<std::tuple<std::string, std::string, size_t>> events;
    // The model's state and bootwright's output after construction.
    std::function<void(const nlohmann::json&, const std::string&)> after;
};

// GoogleTest finds this by its name in the type's own namespace and prints the case's name with a
// failure, where it would otherwise dump the object's bytes.
void PrintTo(const BuildCase& c, std::ostream* os)
{
    *os << c.name;
}

// Gives a 16-byte record as 32 hex digits in which only bytes 0 and 4 are chosen and the others
// hold their own index, so a stray change to one of them shows in a comparison. persistWith(0x0c,
// 0x05) is 0c01020305 followed by 05060708090a0b0c0d0e0f. Both arguments must stay below 0x100, or
// the later bytes shift.
std::string persistWith(unsigned byte0, unsigned byte4)
{
    char text[40];
    std::snprintf(text, sizeof text, "%02x010203%02x05060708090a0b0c0d0e0f",
                  byte0, byte4);
    return text;
}

// Each queued reply answers one request of that opcode, after which the model answers by itself
// again; so two refusals let the third try succeed. The reply "5" reaches bootwright as status
// 0x05.
void queue(unsigned opcode, const std::string& bytes, int times = 1)
{
    for (int i = 0; i < times; ++i)
    {
        erot("reply " + std::to_string(opcode) + " " + bytes);
    }
}

const BuildCase buildCases[] = {
    {"FinishedMarkOnAColdStartClearsItAndResets",
     [] { setState("persist", persistWith(0x0c, 0x05)); },
     false,
     {"Secure boot has finished. The host power is OFF. Do SMC Reset!!",
      "Setting reason 3 successful.", "Current Boot Partition Record:"},
     {},
     [](const nlohmann::json& s, const std::string&) {
         // Only the finished bit 0x04 is cleared: 0x0c becomes 0x08, and the remaining bytes come
         // back as they were.
         EXPECT_EQ(s.at("persist"), persistWith(0x08, 0x05));
         EXPECT_EQ(s.at("reasons_set"), nlohmann::json({3}));
         EXPECT_EQ(s.at("reset_requests"), nlohmann::json({1}));
     }},
    {"RefusedPersistReadIsOnlyLogged",
     [] {
         // The finished mark is set, but the refused read (opcode 0x12) hides it from bootwright.
         // So neither the clearing nor the reset of the case above may happen, and the boot goes
         // on.
         setState("persist", persistWith(0x04, 0));
         queue(0x12, "5");
     },
     false,
     {" Get_SMC_Persist process error.", "Current Boot Partition Record:"},
     {},
     [](const nlohmann::json& s, const std::string&) {
         EXPECT_EQ(s.at("persist"), persistWith(0x04, 0));
         EXPECT_TRUE(s.at("reset_requests").empty());
     }},
    {"RefusedMarkWriteHalts",
     [] {
         // Here the read succeeds and the write that clears the mark (opcode 0x13) is refused. A
         // reset after that would meet the same mark at the next cold start and be asked for
         // again, so the start must halt without one.
         setState("persist", persistWith(0x04, 0));
         queue(0x13, "5");
     },
     true,
     {"Error response. Error Code: 0x05", "Enter System Halt", halted},
     {},
     [](const nlohmann::json& s, const std::string&) {
         EXPECT_TRUE(s.at("reset_requests").empty());
     }},
    {"FlashConfigurationRefusedTwiceThenRead",
     [] { queue(0x01, "5", 2); },
     false,
     {"Current Boot Partition Record:"},
     {{retryFail, retryArgs("ErotActiveFlashConfigRead", 1), 1},
      {retryFail, retryArgs("ErotActiveFlashConfigRead", 2), 1},
      {retryFail, retryArgs("ErotActiveFlashConfigRead", 3), 0}},
     nullptr},
    {"FlashConfigurationRefusedThreeTimesHalts",
     [] { queue(0x01, "5", 3); },
     true,
     {halted},
     {{retryFail, retryArgs("ErotActiveFlashConfigRead", 3), 1}},
     [](const nlohmann::json&, const std::string&) {
         // Opcode 0x05 is the read of the boot partition record. None may have been sent, which
         // shows that the halt comes at the flash configuration and not later.
         EXPECT_EQ(requests(0x05), 0U);
     }},
    {"SideBInUse",
     [] {
         setState("in_use", 1);
         // The entry is a pair of component id and side: 768 is 0x300, the SMC FPGA, here on side
         // 1.
         setState("bpr_entries", nlohmann::json::parse("[[768,1]]"));
     },
     false,
     {"[Component Id: 0x100, Side: 1]", "[Component Id: 0x300, Side: 1]",
      "[Component Id: 0x900, Side: 1]"},
     {},
     nullptr},
    {"EmptyRecordOnAColdStartFlipsTheSmcFpga",
     [] {
         // Byte 4 is 0, so no recovery of the SMC FPGA has been marked yet and bootwright may try
         // the other flash once.
         setState("persist", persistWith(0x00, 0x00));
         setState("bpr_entries", nlohmann::json::array());
     },
     false,
     {"The count of the BPR read from RoT is 0",
      "=== auto recovery SMC FPGA FLASH A is broken === ",
      "Change the flash from FLASH A to FLASH B",
      "*** Select Active Flash Command, Component: 1 ***",
      "*** Set SMC Persist  ***", "Read the Componet info FwType eRoT"},
     {{"OpenBMC.0.2.0.AutomaticRecoveryTriggered", "SMC_FPGA", 1}},
     [](const nlohmann::json& s, const std::string&) {
         // The mark in byte 4 has gone from 0 to 1. It must be kept before the reset, because the
         // next start tells by it that the flip was already tried, as the following case shows.
         EXPECT_EQ(s.at("persist"), persistWith(0x00, 0x01));
         EXPECT_EQ(s.at("configured"), 1);
         EXPECT_EQ(s.at("reset_requests"), nlohmann::json({1}));
     }},
    {"SmcFpgaMissingAgainHaltsWithoutAFlip",
     [] {
         // The same empty record, but with byte 4 already 1: the flip has been used up, so the
         // start halts instead of switching back and forth.
         setState("persist", persistWith(0x00, 0x01));
         setState("bpr_entries", nlohmann::json::array());
     },
     true,
     {halted},
     {{"OpenBMC.0.2.0.SecureFWUnexpectedRespWarning", "SMC FPGA", 1}},
     [](const nlohmann::json& s, const std::string&) {
         // Opcode 0x10 selects the active flash; a count of 0 proves that no flip was even
         // attempted.
         EXPECT_EQ(requests(0x10), 0U);
         EXPECT_TRUE(s.at("reset_requests").empty());
     }},
    {"RefusedFlipHaltsWithoutMarkOrReset",
     [] {
         setState("bpr_entries", nlohmann::json::array());
         queue(0x10, "5");
     },
     true,
     {"SMC FPGA flash side not changed: Select Active Flash status 0x05",
      halted},
     {},
     [](const nlohmann::json& s, const std::string&) {
         // The factory record is unchanged: a refused flip must not be marked as a recovery that
         // took place.
         EXPECT_EQ(s.at("persist"), std::string(32, '0'));
         EXPECT_TRUE(s.at("reset_requests").empty());
     }},
    {"RefusedMarkAfterTheFlipHaltsWithoutAReset",
     [] {
         setState("bpr_entries", nlohmann::json::array());
         queue(0x13, "5");
     },
     true,
     {"SMC FPGA recovery mark not kept: Set SMC Persist status 0x05", halted},
     {},
     [](const nlohmann::json& s, const std::string&) {
         // The flip itself went through, so side 1 stays configured, but without a kept mark there
         // must be no reset: the next start would not know of the flip.
         EXPECT_EQ(s.at("configured"), 1);
         EXPECT_TRUE(s.at("reset_requests").empty());
     }},
    {"SmcFpgaOnSideBChangesOnlyThatSide",
     [] {
         // "bpr" changes the side of the named component alone, while "bpr_entries" in the cases
         // above replaces the whole list. Hence 0x200 and 0x400 are still expected on side 0.
         setState("bpr", {{"768", 1}});
     },
     false,
     {"[Component Id: 0x200, Side: 0]", "[Component Id: 0x300, Side: 1]",
      "[Component Id: 0x400, Side: 0]"},
     {},
     nullptr},
    {"RecordRefusedThreeTimesHalts",
     [] { queue(0x05, "5", 3); },
     true,
     {halted},
     {{retryFail, retryArgs("ErotBPRRead", 1), 1},
      {retryFail, retryArgs("ErotBPRRead", 3), 1}},
     nullptr},
    {"ComponentInformationRefusedThreeTimesHalts",
     [] { queue(0x0F, "5", 3); },
     true,
     {halted},
     {{retryFail, retryArgs("ErotGetComponentInfo", 2), 1},
      {retryFail, retryArgs("ErotGetComponentInfo", 3), 1}},
     nullptr},
    {"ActiveApcfgFailingItsCheckHaltsAfterItsLines",
     [] {
         // 0x104 is APCFG, and side 0 its active entry. The halt has to wait until the entry's
         // lines are out, so "Component Details" is expected before the final message.
         setState("component_fields",
                  {{"0x104", {{"0", {{"secure_boot_status", 0}}}}}});
     },
     true,
     {"Read the Componet info FwType APCFG", "Fetching APCFG active AHDR...",
      "The APCFG secure_boot_status check has failed",
      "Component Details: APCFG side A",
      "The secure_boot_status check(BKC integrity) has failed. Halt boot and "
      "enter FW recovery",
      halted},
     {},
     nullptr},
    {"InactiveSmcFailingItsCheckGoesOn",
     [] {
         // Side 1 of the SMC is the inactive entry; its failed check is shown on the console but
         // must not stop the boot.
         setState("component_fields",
                  {{"0x200", {{"1", {{"secure_boot_status", 0}}}}}});
     },
     false,
     {"Fetching SMC inactive AHDR...", "Secure boot status: 0x0"},
     {},
     nullptr},
    {"ActiveTwoCountsAsActive",
     [] {
         // The entry is chosen by its `active` field and not by its side: side 0 has 0, side 1 has
         // 2. Only side 1 fails its check, so the halt proves that it was the one taken as active.
         setState("component_fields",
                  {{"0x100",
                    {{"0", {{"active", 0}}},
                     {"1", {{"active", 2}, {"secure_boot_status", 0}}}}}});
     },
     true,
     {"Fetching eRoT active AHDR...",
      "The eRoT secure_boot_status check has failed", halted},
     {},
     nullptr},
    {"SmcFpgaHashNotCorrectIsNotTaken",
     [] {
         // The entry is still fetched and the boot goes on; only the line that reports the active
         // image's hash must be missing.
         setState("component_fields",
                  {{"0x300", {{"0", {{"hash_correct", 0}}}}}});
     },
     false,
     {
         "Fetching SMC-FPGA active AHDR...",
         "Fetching SMC-FPGA inactive AHDR...",
     },
     {},
     [](const nlohmann::json&, const std::string& out) {
         EXPECT_THAT(out, Not(HasSubstr("SMC FPGA Active Image hash")));
     }},
    {"UnknownIdsAndRepeatsInTheList",
     [] {
         // The ids are decimal: 4660 is 0x1234, which no component here uses, and 256 is 0x100,
         // the eROT, which comes first, again as side 1 and a third time as a repeat of side 0.
         // None of this may stop construction.
         setState("component_entries",
                  nlohmann::json::parse(
                      "[[256,0],[4660,0],[512,0],[768,0],[768,1],[260,0],"
                      "[256,1],[256,0]]"));
         // 250 characters must come out in full on the console, neither cut nor split.
         setState("component_fields",
                  {{"0x100", {{"0", {{"details", std::string(250, 'x')}}}}}});
     },
     false,
     {"Read the Componet info FwType eRoT", "Read the Componet info FwType SMC",
      "Read the Componet info FwType SMCFPGA",
      "Component Details: " + std::string(250, 'x')},
     {},
     nullptr},
};

class Construction :
    public ColdBoardWithErot,
    public ::testing::WithParamInterface<BuildCase>
{};

TEST_P(Construction, EndsAsTheErotSays)
{
    const BuildCase& c = GetParam();
    // Has to come before start(), since bootwright reads the eROT during construction.
    c.setUp();
    std::vector<size_t> before;
    for (const auto& [id, args, more] : c.events)
    {
        before.push_back(eventsWithArgs(id, args));
    }
    const size_t failures = testing_board::journal({"REDFISH_MESSAGE_ID=" +
                                                    std::string(bootFailure)})
                                .size();
    startAndWaitForTheService();
    EXPECT_TRUE(standby_board::inOrder(console(), c.lines)) << output();
    for (size_t i = 0; i < c.events.size(); ++i)
    {
        const auto& [id, args, more] = c.events[i];
        // The count must match exactly, so a case with 0 more states that the event must not
        // appear: the flash configuration read that succeeds on its third try logs no third
        // failure.
        EXPECT_EQ(eventsWithArgs(id, args), before[i] + more) << args;
    }
    if (c.halts)
    {
        EXPECT_FALSE(completed()) << output();
        // The process stays alive after a halt and goes on answering on D-Bus. The status is
        // polled because it may be published a little later than the halt text.
        EXPECT_TRUE(standby_board::waitFor([] {
            return bootwrightProperty("SecureBoot_Status", "Status") ==
                   quoted("ManualRecovery");
        })) << "the D-Bus service still serves";
        EXPECT_EQ(testing_board::journal(
                      {"REDFISH_MESSAGE_ID=" + std::string(bootFailure)})
                      .size(),
                  failures + 1);
        // The boot semaphore has to be free again after a halt, or whoever waits for it next would
        // be blocked.
        EXPECT_EQ(standby_board::bootSemaphoreValue(), 1);
    }
    else
    {
        EXPECT_TRUE(completed()) << output();
    }
    // A case may give nullptr here; an empty std::function tests false and is skipped, where
    // calling it would throw.
    if (c.after)
    {
        c.after(erotState(), output());
    }
}

// The names become part of the test names, so they must be unique within the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, Construction, ::testing::ValuesIn(buildCases),
                         [](const auto& info) {
                             return std::string(info.param.name);
                         });

// ---- Warm starts: the stored components ------------------------------------

const std::string storeA = "/var/lib/images/A/";

// Reads four bytes at offset 12 of the header in the host's byte order. A missing file gives 0,
// which hexVersion turns into 0x00000000.
uint32_t headerVersion(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    in.seekg(12);
    uint32_t v = 0;
    in.read(reinterpret_cast<char*>(&v), sizeof v);
    return v;
}

std::string hexVersion(uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", v);
    return text;
}

// Side A of the store written anew by ubb-imagegen with these arguments.
void writeStoreA(const std::vector<std::string>& args)
{
    // Single and dual retimer stores use different file names, and a part set to none isn't
    // written at all. Files left by the previous case would therefore still be found and change
    // what bootwright caches.
    for (const char* name : {"retimer", "retimer-1", "retimer-2", "ifwi"})
    {
        fs::remove(storeA + name + ".bin");
        fs::remove(storeA + name + ".ahdr");
    }
    std::vector<std::string> argv{
        testing_board::buildPath("sim/imagegen/ubb-imagegen"), "--out",
        "/var/lib/images/A"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Like any ASSERT in a helper, this ends only writeStoreA; the test is marked as failed but
    // goes on.
    ASSERT_EQ(common::process::run(argv).exitCode, 0);
}

struct WarmCase
{
    const char* name;
    // An empty list gives the default store, with one retimer.
    std::vector<std::string> store; // ubb-imagegen's arguments for side A
    std::vector<std::string> lines; // console texts of construction, in order
    // Matched as parts of a line, so "Cache Retimer Activate" rules out the single retimer without
    // touching "Cache Retimer_1 Activate AHDR".
    std::vector<std::string> absent;
    std::vector<std::string> fetchFailures; // "Fetch NAME image failed!!!"
    // Published versions that must equal a stored header's.
    std::vector<std::pair<std::string, std::string>> versions;
};

void PrintTo(const WarmCase& c, std::ostream* os)
{
    *os << c.name;
}

// Expected twice with a single retimer, once each for Retimer_1 and Retimer_2. The trailing space
// belongs to the text.
const std::string singleSkip = "Skip FwType::Retimer_1 and FwType::Retimer_2 "
                               "if retimer.bin and retimer.ahdr exist ";
const std::string pairSkip =
    "Skip FwType::Retimer if retimer.bin and retimer.ahdr do not exist ";

// A single retimer counts only if both retimer.bin and retimer.ahdr exist. With the .bin missing,
// bootwright skips Retimer and looks for the pair, which isn't there either, so both fetches fail.
// With a real pair, the Retimer interface shows the version of retimer-1.
const WarmCase warmCases[] = {
    {"SingleRetimer",
     {},
     {"Cache Retimer Activate AHDR", singleSkip, singleSkip,
      "Cache RM Activate AHDR", "Cache IFWI Activate AHDR",
      "Cache BUNDLE Activate AHDR"},
     {"Cache Retimer_1", "Cache VR"},
     {},
     {{"Retimer", "retimer.ahdr"}, {"IFWI", "ifwi.ahdr"}}},
    {"DualRetimer",
     {"--dual-retimer"},
     {pairSkip, "Cache Retimer_1 Activate AHDR",
      "Cache Retimer_2 Activate AHDR", "Cache BUNDLE Activate AHDR"},
     {"Cache Retimer Activate", "Cache VR"},
     {},
     {{"Retimer_1", "retimer-1.ahdr"},
      {"Retimer_2", "retimer-2.ahdr"},
      {"Retimer", "retimer-1.ahdr"}}},
    {"OnlyTheRetimerHeaderIsNoSingleRetimer",
     {"--set", "retimer.bin=none"},
     {pairSkip, "Cache BUNDLE Activate AHDR"},
     {"Cache Retimer Activate", "Cache VR"},
     {"Retimer_1", "Retimer_2"},
     {}},
    {"MissingIfwiHeaderLeavesTheBundleCached",
     {"--set", "ifwi.ahdr=none"},
     {"Cache RM Activate AHDR", "Cache BUNDLE Activate AHDR"},
     {"Cache IFWI", "Cache VR"},
     {"IFWI"},
     {{"Retimer", "retimer.ahdr"}}},
};

// "Board reset while powered: reset word bit 12, every OAM's power good
// up, the secure boot finished mark set".
class WarmStart :
    public ColdBoardWithErot,
    public ::testing::WithParamInterface<WarmCase>
{
  protected:
    void SetUp() override
    {
        // The base set-up makes the board cold, so it must run before the registers and the reset
        // word turn this into a warm start.
        ColdBoardWithErot::SetUp();
        standby_board::setReg(standby_board::smc, 0x09, 0x09);
        standby_board::setReg(standby_board::ubb, 0x60, 0xFF);
        // 4096 is 0x1000, that is bit 12 alone.
        standby_board::ctl("resetword 4096");
        standby_board::reg(standby_board::ubb, 0x61);
        // The same record makes a cold start clear the mark and reset the SMC; in a warm start it
        // must be left alone.
        setState("persist", persistWith(0x0c, 0x05));
    }
    void TearDown() override
    {
        // bootwright is stopped before its store is rewritten and the board made cold under it.
        // The default store is then put back, so that later tests don't find this case's files.
        daemon.reset();
        writeStoreA({});
        standby_board::coldBoard();
    }
};

size_t fetchFailures(const std::string& name)
{
    return standby_board::journalCountWithId("OpenBMC.0.2.0.BundleCheckFailure",
                                             "Fetch " + name +
                                                 " image failed!!!");
}

TEST_P(WarmStart, CachesTheStoredComponentsWithoutAReset)
{
    const WarmCase& c = GetParam();
    writeStoreA(c.store);
    std::vector<size_t> before;
    for (const auto& name : c.fetchFailures)
    {
        before.push_back(fetchFailures(name));
    }
    startAndWaitForTheService();
    ASSERT_TRUE(completed()) << output();
    const std::string out = output();
    const std::vector<std::string> lines =
        standby_board::consoleTextsOf(out.substr(0, out.find(built)));
    // The warm start texts must come before the case's own lines.
    std::vector<std::string> wanted{
        "Warm reset detected, checking OAM power-good",
        "Caching the SMC side component info... (before skip secure boot)"};
    wanted.insert(wanted.end(), c.lines.begin(), c.lines.end());
    EXPECT_TRUE(standby_board::inOrder(lines, wanted)) << out;
    for (const auto& text : c.absent)
    {
        for (const auto& line : lines)
        {
            EXPECT_THAT(line, Not(HasSubstr(text)));
        }
    }
    EXPECT_THAT(out, Not(HasSubstr("Do SMC Reset")));
    for (size_t i = 0; i < c.fetchFailures.size(); ++i)
    {
        // Exactly one more per name: a missing image is reported once, not at each look.
        EXPECT_EQ(fetchFailures(c.fetchFailures[i]), before[i] + 1)
            << c.fetchFailures[i];
    }
    for (const auto& [interface, file] : c.versions)
    {
        // The expected version is read from the file written for this case, so the table needs no
        // version numbers of its own.
        EXPECT_EQ(bootwrightProperty("SecureImageInfo." + interface, "Version"),
                  quoted(hexVersion(headerVersion(storeA + file))))
            << interface;
    }
    const nlohmann::json state = erotState();
    // Byte 0 stays 0x0c, where the cold start case ends with 0x08.
    EXPECT_EQ(state.at("persist"), persistWith(0x0c, 0x05)) << "mark kept";
    EXPECT_TRUE(state.at("reset_requests").empty());
}

INSTANTIATE_TEST_SUITE_P(Table, WarmStart, ::testing::ValuesIn(warmCases),
                         [](const auto& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ColdBoardWithErot, UpdateOnRebootIsPublished)
{
    // The main road test covers the default, where the same property reads false.
    setState("update_on_reboot", 1);
    startAndWaitForTheService();
    ASSERT_TRUE(completed()) << output();
    EXPECT_THAT(console(), ::testing::Contains("Set updateOnReboot"));
    EXPECT_EQ(bootwrightProperty("SecureImageInfo.EROT", "UpdateOnReboot"),
              "b true\n");
}

} // namespace
