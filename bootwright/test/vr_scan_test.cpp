// The VR jobs' FRU scans, the UBB rescan with its FruValid check, the boot
// halt and the write-cycle reads, on the simulated board with the FRU
// inventory stand-in and bootwright's service on a thread of this program.

#include "board_test.hpp"
#include "control_client.hpp"
#include "standby_board.hpp"
#include "vr/vr_service.hpp"
#include "vr_board.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{

using namespace vr_board;
using standby_board::consoleTexts;
using standby_board::inOrder;
using ::testing::Contains;
using ::testing::Not;

// Counts lines equal to the whole text, not lines that contain it. The cast makes the result
// unsigned, so it compares with 1U or a size_t without mixing signs.
size_t count(const std::vector<std::string>& lines, const std::string& text)
{
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
}

// Every test starts from the board description's FRUs and leaves them so.
class FruBoard : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        defaultFrus();
    }
    void TearDown() override
    {
        // GoogleTest runs this even when an ASSERT ended the test body early, so a changed or
        // erased FRU does not reach the next test.
        defaultFrus();
    }

    // A scan as its callers make it: the path list emptied first.
    static bool scan(VRService& job, FruScanKind kind,
                     std::vector<std::string>* console = nullptr)
    {
        // The outcome is carried out of the lambda by reference, because consoleTexts hands back
        // the printed lines and not the lambda's result.
        bool result = false;
        auto lines = consoleTexts([&] {
            job.fruObjectPaths.clear();
            result = job.ScanFru(kind);
        });
        if (console != nullptr)
        {
            *console = lines;
        }
        return result;
    }
};

// What one OAM's FRU holds and what its VR_Info shows after the scan.
struct OamFru
{
    // Written to the FRU and also expected back unchanged as PART_NUMBER, even where the design is
    // not recognised.
    const char* design;
    const char* thermalModel; // "" leaves the record out
    const char* productName;
    // The revision the design resolves to, as decimal text; "0" stands for a design that matches
    // nothing.
    const char* hwDesign;
    const char* thermalInfo;
};

// The array index is the OAM number. Rows 1 and 2 use long part numbers that resolve to 1 and 2.
// Row 1 has no thermal record and still expects XT, which then comes from the design's own row.
// Row 6 has a thermal model, but neither its design nor that model gives a label, so it expects 0
// and an empty text.
const std::array<OamFru, 8> eightOams{{
    {"1", "1", "OAM QZ700X Accelerator", "1", "NT"},
    {"557-K40706-0C", "", "OAM QZ700X Accelerator", "1", "XT"}, // row label
    {"557-K40705-0C", "17", "OAM QZ700X Accelerator", "2", "XT"},
    {"7", "19", "OAM QZ755 AC Accelerator", "7", "DLC"},
    {"14", "20", "OAM QZ755 AC Accelerator", "14", "XT"},
    {"16", "21", "OAM QZ755 Accelerator", "16", "DLC-NT"},
    {"ZZ-NOT-A-DESIGN", "3", "OAM QZ700X Accelerator", "0", ""},
    {"15", "18", "OAM QZ700X Accelerator", "15", "NT"},
}};

// Gives the eight boards different FRUs in a single scan, so a value published under the wrong OAM
// shows up as a mismatch in one of the traced iterations.
TEST_F(FruBoard, OamScanPublishesEveryOamsDesignPartAndThermalLabel)
{
    for (int n = 0; n < 8; ++n)
    {
        const OamFru& f = eightOams[static_cast<size_t>(n)];
        setFru(oamFruBus(n), "vr_hw_design", f.design);
        setFru(oamFruBus(n), "thermal_model", f.thermalModel);
        setFru(oamFruBus(n), "product_name", f.productName);
    }
    // setFru changes only the FRU contents; the inventory has to read them again before the scan
    // can see the new values.
    rescanAll();
    OAMVRService job(nullptr, false);
    std::vector<std::string> console;
    ASSERT_TRUE(scan(job, OAM, &console));

    // Fatal on purpose: the checks below look for records and properties that exist only if all
    // eight boards were accepted.
    ASSERT_EQ(job.fruInfos.size(), 8U);
    for (int n = 0; n < 8; ++n)
    {
        SCOPED_TRACE("OAM " + std::to_string(n));
        const OamFru& f = eightOams[static_cast<size_t>(n)];
        const std::string board = "OAM_" + std::to_string(n);
        EXPECT_EQ(vrInfo(board, "HW_DESIGN"), f.hwDesign);
        EXPECT_EQ(vrInfo(board, "PART_NUMBER"), f.design);
        EXPECT_EQ(vrInfo(board, "THERMAL_INFO"), f.thermalInfo);
    }
    // Looks the record up by its index field, so the test does not depend on the order in which
    // the scan stores the boards.
    const auto oam3 =
        std::find_if(job.fruInfos.begin(), job.fruInfos.end(),
                     [](const VRFruInfo& r) { return r.index == 3; });
    ASSERT_NE(oam3, job.fruInfos.end());
    EXPECT_EQ(oam3->bus, 8U);
    EXPECT_EQ(oam3->address, 0x50U);
    EXPECT_EQ(oam3->version, "A01");
    // OAM 3 was given design "7", which resolves to revision 7; the same number appears as Model
    // and as Rev in the console line below, and address 0x50 is printed there in decimal as 80.
    EXPECT_EQ(oam3->vrRev, 7);
    EXPECT_THAT(console, Contains("* Get OAM 3 FRU, Model(7), Version(A01), "
                                  "Rev(7), Bus(8), Addr(80)"));
    // Comes from OAM 1, the row without a thermal model. The scan reports the gap and still
    // succeeds.
    EXPECT_THAT(console, Contains("Did not find MULTIRECORD_THERMAL_MODEL "
                                  "entry in the FRU"));
    EXPECT_TRUE(
        inOrder(console, {"*** Scan FRU Device***", "*** Get FRU subtree ***",
                          "*** End Get FRU subtree ***", "Found all 8 OAM FRUs",
                          "*** End Scan FRU ***"}));
}

struct UbbFru
{
    const char* design;
    // Selects the expected airflow label; with an empty text the label depends on the design
    // alone.
    const char* airFlow;
    const char* hwDesign;
    const char* thermalInfo;
};

// Joins the FRU reset of FruBoard with the table parameter, so each row starts from the default
// FRUs.
class UbbScan : public FruBoard, public ::testing::WithParamInterface<UbbFru>
{};

// Runs one UBB scan per table row and checks the record, the published properties and the console
// line against that row.
TEST_P(UbbScan, PublishesTheUbbsRevisionAndAirflowLabel)
{
    const UbbFru& f = GetParam();
    setFru(ubbFruBus, "vr_hw_design", f.design);
    setFru(ubbFruBus, "air_flow_dir", f.airFlow);
    // The thermal-model field is not the UBB's at 0x50.
    setFru(ubbFruBus, "thermal_model", "2");
    rescanAll();
    UBBVRService job(nullptr, false);
    std::vector<std::string> console;
    ASSERT_TRUE(scan(job, UBB, &console));
    ASSERT_EQ(job.fruInfos.size(), 1U);
    // The record's index is 14, the same number as the bus, although the console line below calls
    // the board UBB 0.
    EXPECT_EQ(job.fruInfos[0].index, 14);
    EXPECT_EQ(vrInfo("UBB", "HW_DESIGN"), f.hwDesign);
    EXPECT_EQ(vrInfo("UBB", "PART_NUMBER"), f.design);
    EXPECT_EQ(vrInfo("UBB", "THERMAL_INFO"), f.thermalInfo);
    // Model shows the design text as stored and Rev the resolved revision: for the first row that
    // is Model(1) and Rev(21).
    EXPECT_THAT(console, Contains(std::string("* Get UBB 0 FRU, Model(") +
                                  f.design + "), Version(A01), Rev(" +
                                  f.hwDesign + "), Bus(14), Addr(80)"));
}

// Design "1" and the long part number both resolve to 21. Airflow "1" gives FrontToBack and "2"
// BackToFront. Without an airflow value the long part number still gives FrontToBack, while "17"
// resolves to 24 with no label. "A" with airflow "9" matches nothing and gives 0 and an empty
// label.
INSTANTIATE_TEST_SUITE_P(
    Table, UbbScan,
    ::testing::Values(UbbFru{"1", "1", "21", "FrontToBack"},
                      UbbFru{"731-492500001-00", "2", "21", "BackToFront"},
                      UbbFru{"731-492500001-00", "", "21", "FrontToBack"},
                      UbbFru{"17", "", "24", ""}, UbbFru{"A", "9", "0", ""}));

// A FRU that is not of the scanned kind need not carry a VR design.
struct UnrelatedCase
{
    FruScanKind kind;
    // Bus of the FRU that loses its design; it must belong to a board of the other kind than the
    // one scanned.
    unsigned designlessBus;
};

class UnrelatedFru :
    public FruBoard,
    public ::testing::WithParamInterface<UnrelatedCase>
{};

TEST_P(UnrelatedFru, WithoutADesignDoesNotStopTheScan)
{
    const UnrelatedCase& c = GetParam();
    designedFrus("1", "1");
    // Clears the design after designedFrus has filled in all boards, so this is the only FRU
    // without one.
    setFru(c.designlessBus, "vr_hw_design", "");
    rescanAll();
    OAMVRService job(nullptr, false);
    std::vector<std::string> console;
    EXPECT_TRUE(scan(job, c.kind, &console));
    EXPECT_EQ(job.fruInfos.size(), c.kind == OAM ? 8U : 1U);
    // This text precedes a boot halt when a board of the scanned kind lacks its design. Its
    // absence shows that the other kind's FRU was passed over without that check.
    EXPECT_THAT(console, Not(Contains("Multirecord property missing")));
}

// An OAM scan with the UBB lacking a design, then UBB scans with OAM 3 (bus 8) and OAM 7 (bus 0)
// lacking theirs.
INSTANTIATE_TEST_SUITE_P(Table, UnrelatedFru,
                         ::testing::Values(UnrelatedCase{OAM, ubbFruBus},
                                           UnrelatedCase{UBB, 8},
                                           UnrelatedCase{UBB, 0}));

// The counterpart of the unrelated-FRU cases: here OAM 5 is of the scanned kind, so its missing
// design must stop the boot.
TEST_F(FruBoard, ScannedBoardWithoutADesignHaltsTheBoot)
{
    designedFrus("1", "1");
    setFru(oamFruBus(5), "vr_hw_design", "");
    rescanAll();
    // Journal entries of earlier tests remain, so the check below compares against this count and
    // not against zero.
    const size_t before = bootFailureEntries();
    const Halt halt = runUntilHalt([](sem_t* semaphore) {
        // The job is created on the thread that will park. ScanFru does not return there, so the
        // job is not destroyed while the halt lasts.
        auto job = std::make_shared<OAMVRService>(semaphore, false);
        job->ScanFru(OAM);
    });
    EXPECT_TRUE(halt.posted);
    // The reason must be printed before the critical section is left.
    EXPECT_TRUE(
        inOrder(halt.console, {"Multirecord property missing",
                               "*** Leave Boot Critical Section. ***"}));
    EXPECT_EQ(bootFailureEntries(), before + 1);
    // The service keeps answering while the job's thread is parked.
    EXPECT_EQ(vrInfo("OAM_4", "HW_DESIGN"), "1");
}

struct CountCase
{
    const char* what;
    // Whether the presence read is made to fail; the FRU contents are the same in both cases.
    bool presenceUnreadable;
    bool result;
    // Compared with a complete console line, so the numbers in it count as well.
    const char* line;
};

class OamCount :
    public FruBoard,
    public ::testing::WithParamInterface<CountCase>
{};

TEST_P(OamCount, ComparesRecordsWithPresentOams)
{
    const CountCase& c = GetParam();
    designedFrus("2", "1");
    // Bus 8 at 0x50 is OAM 3's FRU. Erasing it leaves seven OAM records for the scan to find.
    ubbsim::control("fru 8 0x50 erase");
    rescanAll();
    if (c.presenceUnreadable)
    {
        // Injected after the rescan, so both rows work on the same seven records and differ only
        // in the presence read.
        ubbsim::control("fault 3 0x56 nack");
    }
    OAMVRService job(nullptr, false);
    std::vector<std::string> console;
    EXPECT_EQ(scan(job, OAM, &console), c.result) << c.what;
    // The seven accepted records stay in the list even in the row where the count check makes the
    // scan fail.
    EXPECT_EQ(job.fruInfos.size(), 7U);
    EXPECT_THAT(console, Contains(c.line));
    // Boards accepted before the check stay published.
    EXPECT_EQ(vrInfo("OAM_2", "HW_DESIGN"), "2");
}

INSTANTIATE_TEST_SUITE_P(
    Table, OamCount,
    ::testing::Values(
        CountCase{"OAM 3's FRU erased", false, false,
                  "There should be 8 OAM devices in FRU, but there are only 7"},
        CountCase{"presence unreadable", true, true, "Found all 0 OAM FRUs"}));

// With bus 14 erased the UBB scan finds zero records where it needs one, and answers false with
// the two lines below in that order.
TEST_F(FruBoard, UbbScanWithoutAUbbFruFails)
{
    ubbsim::control("fru 14 0x50 erase");
    rescanAll();
    UBBVRService job(nullptr, false);
    std::vector<std::string> console;
    EXPECT_FALSE(scan(job, UBB, &console));
    EXPECT_TRUE(inOrder(
        console, {"There should be 1 UBB device in FRU, but there are only 0",
                  "*** Failed Scan UBB FRU ***"}));
}

// The UBB rescan loop, with the UBB FRU failing the first reads of the
// inventory's rescans (each failed rescan makes one failed transfer).
struct RescanCase
{
    // Number of transfers to the UBB FRU that will fail, which is also the number of rescans that
    // miss the board.
    int failedRescans;
    bool result;
    // Expected rounds; the console must show this many scan lines and equally many rescan lines.
    size_t scans;
    // Separate from the result, since a scan that succeeds in the last round returns true without
    // printing the success line.
    bool successLine;
    bool failureLine;
};

class UbbRescan :
    public FruBoard,
    public ::testing::WithParamInterface<RescanCase>
{};

// There is no rescanAll after designedFrus here: the loop under test makes its own rescans, and
// the failing reads are meant to be used up by those.
TEST_P(UbbRescan, RetriesTheScanAfterARescan)
{
    const RescanCase& c = GetParam();
    designedFrus("1", "1");
    if (c.failedRescans > 0)
    {
        ubbsim::control("fault 14 0x50 fail-next " +
                        std::to_string(c.failedRescans));
    }
    UBBVRService job(nullptr, false);
    bool result = false;
    const auto console =
        consoleTexts([&] { result = job.ScanFruUBBRailFlash(); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(count(console, "*** Scan FRU Device***"), c.scans);
    EXPECT_EQ(count(console, "*** Rescan Fru device ***"), c.scans);
    EXPECT_EQ(count(console, "Sucessfully scan FRU device."),
              c.successLine ? 1U : 0U);
    EXPECT_EQ(count(console, "*** Failed FRU scanning ***"),
              c.failureLine ? 1U : 0U);
    // The headline is printed once the process starts, ahead of the first rescan.
    EXPECT_EQ(console.front(), "*** Scan FRU UBB VR Update process ***");
}

// The loop makes at most six rounds. Two failures need 3 rounds and five need 6, both with a true
// result. With six failures the sixth round misses the board too, so the result is false and the
// failure line appears.
INSTANTIATE_TEST_SUITE_P(Table, UbbRescan,
                         ::testing::Values(RescanCase{0, true, 1, true, false},
                                           RescanCase{2, true, 3, true, false},
                                           RescanCase{5, true, 6, false, false},
                                           RescanCase{6, false, 6, false,
                                                      true}));

// The UBB's own FRU is good and its scan succeeds, yet the damaged FRU of another board must halt
// the boot. This shows that the validity check covers more than the scanned board.
TEST_F(FruBoard, InvalidFruDataHaltTheBootAfterAGoodUbbScan)
{
    designedFrus("1", "1");
    // A broken checksum in OAM 7's board area.
    ubbsim::control("reg set 0 0x50 0x10 0x5a");
    rescanAll();
    const size_t before = bootFailureEntries();
    const Halt halt = runUntilHalt([](sem_t* semaphore) {
        auto job = std::make_shared<UBBVRService>(semaphore, false);
        job->ScanFruUBBRailFlash();
    });
    EXPECT_TRUE(halt.posted);
    // The success line comes first, so the halt is caused by the validity check and not by a
    // failed scan.
    EXPECT_TRUE(inOrder(
        halt.console, {"Sucessfully scan FRU device.", "FRU validation failure",
                       "*** Leave Boot Critical Section. ***"}));
    EXPECT_EQ(vrImage("VRStatus"), "Failed");
    EXPECT_EQ(bootFailureEntries(), before + 1);
    EXPECT_EQ(vrInfo("UBB", "HW_DESIGN"), "21"); // still served
}

struct FruValidCase
{
    // Doubles as the test name suffix through the generator below, so it may hold only letters,
    // digits and underscores.
    const char* what;
    std::vector<std::string> standinArgs;
    // Start of the expected console line; the rest of that line may vary.
    const char* line;
};

class UnreadableFruValid :
    public FruBoard,
    public ::testing::WithParamInterface<FruValidCase>
{};

// A flag that cannot be read says nothing: the scan's result stands.
TEST_P(UnreadableFruValid, IsNoVerdict)
{
    const FruValidCase& c = GetParam();
    designedFrus("1", "1");
    // The board's own inventory first, then the plain one an earlier case
    // left (its destructor waits until the name is free).
    static std::unique_ptr<testing_board::Daemon> plain;
    if (plain)
    {
        plain.reset();
    }
    else
    {
        // Only the first case gets here. The process to stop was not started by this test, so its
        // id has to come from the environment.
        const char* boardStandin = std::getenv("UBB_FRU_DEVICE_PID");
        ASSERT_NE(boardStandin, nullptr);
        ::kill(std::atoi(boardStandin), SIGTERM);
        ASSERT_TRUE(testing_board::eventually([] {
            return !testing_board::nameHasOwner(
                "xyz.openbmc_project.FruDevice");
        }));
    }
    {
        std::vector<std::string> argv{
            testing_board::buildPath("sim/services/fru-device-standin")};
        argv.insert(argv.end(), c.standinArgs.begin(), c.standinArgs.end());
        testing_board::Daemon standin(argv);
        ASSERT_TRUE(standin.waitForName("xyz.openbmc_project.FruDevice"));
        UBBVRService job(nullptr, false);
        ::testing::internal::CaptureStdout();
        // Captures the raw output instead of using consoleTexts, because the last check needs the
        // line prefix that the text form leaves out.
        const bool result = job.ScanFruUBBRailFlash();
        const std::string raw = ::testing::internal::GetCapturedStdout();
        const auto console = standby_board::consoleTextsOf(raw);
        EXPECT_TRUE(result);
        // rfind with position 0 tests for a prefix, so whatever error text follows the expected
        // start is ignored.
        EXPECT_TRUE(std::any_of(console.begin(), console.end(), [&](auto& l) {
            return l.rfind(c.line, 0) == 0;
        }));
        // An unreadable flag must not be treated like a flag that reads false, which would print
        // this line and halt the boot.
        EXPECT_EQ(count(console, "FRU validation failure"), 0U);
        // The prefix names the source file that wrote the line.
        EXPECT_THAT(raw, ::testing::ContainsRegex(
                             "\\[ERROR \"vr_fru_scan\\.cpp\":[0-9]+\\] " +
                             std::string(c.line).substr(0, 6)));
    }
    // The rest of the program gets a plain inventory back.
    plain = std::make_unique<testing_board::Daemon>(std::vector<std::string>{
        testing_board::buildPath("sim/services/fru-device-standin")});
    // Waits for the name, so that the tests that follow find an inventory on the bus.
    ASSERT_TRUE(plain->waitForName("xyz.openbmc_project.FruDevice"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnreadableFruValid,
    ::testing::Values(
        FruValidCase{"AnotherType",
                     {"--fru-valid-text", "true"},
                     "failed to make a d-bus call, ERROR= "},
        FruValidCase{"ErrorReply", {"--fru-valid-error"}, "method call error"}),
    [](const auto& info) { return std::string(info.param.what); });

// railflash's write-cycle mode per OAM, from that OAM's folder.
TEST_F(FruBoard, WriteCyclesAreReadWithEachOamsOwnFolder)
{
    installRailflash();
    OAMVRService job(nullptr, false);
    // Folders are set by hand instead of by an update run. Only OAMs 0, 2 and 5 get one, and the
    // rest must be left out of the reading.
    job.oamConfigDirs[0] = railflashFixture("oam_gen3");
    job.oamConfigDirs[2] = railflashFixture("oam_gen2");
    // railflash fails on this folder with exit value 255. A wait status holds the exit value one
    // byte up, so the console shows 255 * 256 = 65280.
    job.oamConfigDirs[5] = "/nonexistent/folder";
    const auto console = consoleTexts([&] { job.ReadWriteCycles(); });

    EXPECT_EQ(vrInfo("OAM_0", "VRSlaveAddr_1"), "90"); // 0x5a, gen3
    EXPECT_EQ(vrInfo("OAM_2", "VRSlaveAddr_1"), "91"); // 0x5b, gen2
    EXPECT_EQ(vrInfo("OAM_2", "Writecycles_1"), "24");
    EXPECT_NE(vrInfo("OAM_0", "Writecycles_1"), "");
    for (const char* skipped : {"OAM_1", "OAM_3", "OAM_7"})
    {
        // No folder means no railflash run, so nothing is published for these boards.
        EXPECT_EQ(vrInfo(skipped, "VRSlaveAddr_1"), "") << skipped;
    }
    // Exit value 255 of the run without a folder, as a wait status.
    EXPECT_THAT(console, Contains("Failed to read remaining write cylces at "
                                  "OAM_5. Error code: 65280"));
    // Exactly one report: OAM 5 failed, while the boards without a folder are skipped silently.
    // OAM 2's values above show that a failure does not affect the others.
    EXPECT_EQ(std::count_if(console.begin(), console.end(),
                            [](const std::string& l) {
                                return l.find("Failed to read remaining") !=
                                       std::string::npos;
                            }),
              1);
}

// Calls BootFailure directly, without a scan or update before it, to pin down what every halting
// path in these tests relies on: one console line, one journal entry and the posted semaphore.
TEST_F(FruBoard, BootFailureRecordsPostsAndParks)
{
    const size_t before = bootFailureEntries();
    const Halt halt = runUntilHalt([](sem_t* semaphore) {
        auto job = std::make_shared<UBBVRService>(semaphore, false);
        job->BootFailure();
    });
    EXPECT_TRUE(halt.posted);
    EXPECT_EQ(halt.console,
              std::vector<std::string>{"*** Leave Boot Critical Section. ***"});
    const auto entries = testing_board::journal(
        {"REDFISH_NV_MESSAGE_ID=OpenBMC.0.2.0.BootFailure"});
    // Fatal, because entries.back() below must exist and must be the entry made by this halt.
    ASSERT_EQ(entries.size(), before + 1);
    const std::string message = entries.back().value("MESSAGE", "");
    EXPECT_THAT(message, ::testing::EndsWith(
                             "System halt and enable FW recovery mode."));
    // rfind at position 0 asks whether the answer starts with the error mark; npos means the
    // property was read normally.
    EXPECT_EQ(vrInfo("UBB", "VR_CONFIG_DIR").rfind("<error", 0),
              std::string::npos); // still answering
}

} // namespace
