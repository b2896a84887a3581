// The VR update runs on the simulated board: bundles restored from the
// read-only image, the real railflash programming the simulated VRs, the
// real fusewarden switching IBC/eFuse, with bootwright's service on a
// thread of this program.

#include "board_test.hpp"
#include "control_client.hpp"
#include "fusewarden_testing.hpp"
#include "secureboot/secure_boot.hpp"
#include "service_under_test.hpp"
#include "standby_board.hpp"
#include "vr/rail_flash_step.hpp"
#include "vr/vr_service.hpp"
#include "vr/vr_steps.hpp"
#include "vr_board.hpp"

#include <nlohmann/json.hpp>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;
using namespace vr_board;
using standby_board::consoleTexts;
using standby_board::inOrder;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// What gen3.hex of railflash's fixtures programs.
constexpr const char* fixtureCrc = "0x55b673ed";
// The writable store of side A. It ends with a slash because revision folder names are appended to
// it directly; the read-only trees below have the same layout.
const std::string storeA = "/var/lib/images/A/vr-bundle/";
const std::string readOnlyA = "/run/initramfs/ro/var/lib/images/A/vr-bundle/";
const std::string readOnlyB = "/run/initramfs/ro/var/lib/images/B/vr-bundle/";

// A revision folder with one gen3 VR at 0x5A expecting crc.
void writeBundle(const std::string& folder, const std::string& processor,
                 const std::string& crc, const std::string& address = "0x5A")
{
    // Creates missing parents too, so a call for a revision folder also brings the store itself
    // into being.
    fs::create_directories(folder);
    // Overwriting allows a case to write a folder again that SetUp has already filled, for example
    // with another address.
    fs::copy_file(railflashFixture("oam_gen3") + "/gen3.hex",
                  folder + "/gen3.hex", fs::copy_options::overwrite_existing);
    // UpdateEnabled is the text "true", not a JSON boolean. ConfigVersion 1.2 is what the tests
    // later expect as VR_CONFIG_VERSION.
    std::ofstream(folder + "/vr_config.json")
        << R"({"ConfigVersion": "1.2", "VRConfigs": [{"UpdateEnabled": "true",)"
        << R"( "SlaveAddress": ")" << address
        << R"(", "Model": "RAA229620", "CRC": ")" << crc
        << R"(", "ConfigFile": "gen3.hex", "UpdateType": "CONFIG",)"
        << R"( "Processor": ")" << processor << R"(", "Name": "VDD_CORE"}]})";
}

// Names OAM n's VR in the simulator's control syntax, for example "2:3 0x5a" for OAM 3. The
// address equals writeBundle's default, so the default bundles reach this device.
std::string oamVr(int n)
{
    return "2:" + std::to_string(n) + " 0x5a";
}
const std::string ubbVr = "4 0x5a";

// Returns the simulator's answer as text, in the same "0x..." form as fixtureCrc, so the two can
// be compared as strings.
std::string crcOf(const std::string& vr)
{
    return ubbsim::control("reg get " + vr + " 0x94");
}
void setCrc(const std::string& vr, const std::string& crc)
{
    ubbsim::control("reg set " + vr + " 0x94 " + crc);
}

// A program in place of railflash, for the ends railflash itself never
// takes (a signal, an exit value of no listed kind).
void fakeRailflash(const std::string& body)
{
    // The folder is made once in SetUpTestSuite, so this helper works only in tests built on
    // VrUpdateBoard.
    const std::string script = "/run/vr-service-test/fake-railflash";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it can be run.
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
    // create_symlink fails if the name exists, so the old link goes first; removing a missing one
    // is not an error.
    fs::remove("/usr/sbin/railflash");
    fs::create_symlink(script, "/usr/sbin/railflash");
}
// Puts the link back to the built railflash. It can be called repeatedly, whichever program is
// linked at the time.
void realRailflash()
{
    fs::remove("/usr/sbin/railflash");
    fs::create_symlink(testing_board::buildPath("railflash/railflash"),
                       "/usr/sbin/railflash");
}

// The arguments of this program's persistent entries of a message id.
std::vector<std::string> redfishArgs(const std::string& id)
{
    // Filtering by process id keeps out entries that other processes or earlier runs of the test
    // program left in the persistent journal.
    std::vector<std::string> args;
    for (const auto& e :
         testing_board::journal({"REDFISH_NV_MESSAGE_ID=" + id,
                                 "_PID=" + std::to_string(::getpid())}))
    {
        // An entry without arguments yields an empty string and still counts, so the size of the
        // result equals the number of entries.
        args.push_back(e.value("REDFISH_MESSAGE_ARGS", ""));
    }
    return args;
}

// Every condition that makes the boot unsafe: VRStatus "Failed", the
// BootFailure entry and the semaphore posted.
struct HaltCase
{
    const char* what;
    // A plain function pointer, so the table's lambdas cannot capture anything and work only on
    // namespace-scope helpers and constants.
    void (*prepare)();
    const char* line; // a console text of the failure
    const char* messageId;
    // The complete argument text, which also names the board the failure must be blamed on.
    const char* messageArgs;
    const char* messageEnd = nullptr; // of that entry's text, when given
};

// The last persistent entry of the case's message id is new and as given.
void expectLastEntry(const HaltCase& c, size_t entriesBefore)
{
    const auto entries = testing_board::journal(
        {"REDFISH_NV_MESSAGE_ID=" + std::string(c.messageId),
         "_PID=" + std::to_string(::getpid())});
    // Exactly one new entry is allowed. For the OAM cases this also shows that the run stopped at
    // the first failing board and did not go on to report others.
    ASSERT_EQ(entries.size(), entriesBefore + 1);
    EXPECT_EQ(entries.back().value("REDFISH_MESSAGE_ARGS", ""), c.messageArgs);
    if (c.messageEnd != nullptr)
    {
        EXPECT_THAT(entries.back().value("MESSAGE", ""),
                    ::testing::EndsWith(c.messageEnd));
    }
}

// The UBB's HW_DESIGN as its scan publishes it (the OAM run reads it).
void publishUbbDesign()
{
    // Must be repeated whenever a test changes the UBB design, because the OAM run compares
    // against the published value and not against the FRU itself.
    UBBVRService job(nullptr, false);
    consoleTexts([&] { job.ScanFru(UBB); });
}

// Writes of a device's trace ("w .." transactions without a read).
std::vector<std::string> writesOf(const std::string& trace)
{
    // Splits the trace at "; " and keeps pure writes. "w 05; w 06, r 01" gives end 4 for the first
    // part, then continues at 6; the second part contains ", r" and is dropped, leaving only "w
    // 05".
    std::vector<std::string> writes;
    for (size_t at = 0; at < trace.size();)
    {
        const size_t end = trace.find("; ", at);
        // For the last part end is npos. The length is then larger than what remains, and substr
        // cuts it to the end of the trace.
        const std::string t = trace.substr(at, end - at);
        if (t.rfind("w ", 0) == 0 && t.find(", r") == std::string::npos)
        {
            writes.push_back(t);
        }
        at = end == std::string::npos ? trace.size() : end + 2;
    }
    return writes;
}

// Eight OAMs and the UBB of known designs, fusewarden serving, bundles on
// side A with every VR's CRC matching.
class VrUpdateBoard : public ::testing::Test
{
  protected:
    // GoogleTest calls this once per suite. The parameterised fixtures derived from this class are
    // suites of their own, so fusewarden is started and stopped separately for each of them.
    static void SetUpTestSuite()
    {
        installRailflash();
        fs::create_directories("/run/vr-service-test");
        fusewarden_testing::installPasswords();
        service_under_test::setProperty(
            "/xyz/openbmc_project/Bootwright",
            "xyz.openbmc_project.Bootwright.Power_Status", "StandbyPowerStatus",
            "On");
        // release() hands the process to a raw static pointer, which TearDownTestSuite has to
        // delete.
        fusewarden = standby_board::startOwner(
                         {testing_board::buildPath("fusewarden/fusewarden")},
                         "xyz.openbmc_project.rm", {"UBB_TIME_SCALE=0.05"})
                         .release();
        // Holds the tests back until fusewarden has printed eight of these lines; if that does not
        // happen, its output is shown with the failure.
        ASSERT_TRUE(standby_board::waitFor([] {
            return fusewarden_testing::count(fusewarden->output(),
                                             "RM FuncArea: ") == 8;
        })) << fusewarden->output();
    }
    static void TearDownTestSuite()
    {
        // Ends this suite's fusewarden, so the next suite can claim the same bus name with its own
        // process.
        delete fusewarden;
        fusewarden = nullptr;
    }

    void SetUp() override
    {
        // Makes sure that a test does not start with the script of an earlier one in place of
        // railflash.
        realRailflash();
        defaultFrus();
        // The order matters: the defaults first, then design "1" for OAMs and UBB, and only then
        // the scan that publishes the UBB design the OAM runs need.
        designedFrus("1", "1");
        publishUbbDesign();
        for (int n = 0; n < 8; ++n)
        {
            // A value no run here is expected to publish, so a version seen later must come from
            // the run under test. VRStatus is reset to "Unknown" for the same reason.
            setVrImage("OAM" + std::to_string(n) + "VRVersion", "00.00");
        }
        setVrImage("UBBVRVersion", "00.00");
        setVrImage("VRStatus", "Unknown");
        fs::remove_all("/var/lib/images");
        // Without a read-only tree a missing store folder cannot be restored, which the
        // missing-configuration cases depend on.
        fs::remove_all("/run/initramfs/ro");
        // Both folder names end in 1, which belongs to design "1" on either kind of board.
        writeBundle(storeA + "OAMVRx1", "OAM", fixtureCrc);
        writeBundle(storeA + "UBBVRx1", "UBB", fixtureCrc);
        for (int n = 0; n < 8; ++n)
        {
            // Every VR starts out matching its bundle, so programming happens only where a test
            // changes a CRC or a bundle first.
            setCrc(oamVr(n), fixtureCrc);
        }
        setCrc(ubbVr, fixtureCrc);
    }
    void TearDown() override
    {
        realRailflash();
        defaultFrus();
    }

    // The OAM run of a job with VR updates enabled; its console texts.
    static std::vector<std::string> runOam(OAMVRService& job)
    {
        job.SetUpdateEnabled(true);
        // Side argument 0 makes the run use the bundles under side A. The OAM run scans the FRUs
        // itself, so no scan is needed before it.
        return consoleTexts([&] { job.RunUpdate(0); });
    }
    static std::vector<std::string> runUbb(UBBVRService& job)
    {
        job.SetUpdateEnabled(true);
        return consoleTexts([&] {
            // Unlike the OAM run, the UBB run works on records from an earlier scan. The ASSERT
            // leaves only this lambda, so a failed scan skips RunUpdate and the caller goes on to
            // its own checks.
            ASSERT_TRUE(job.ScanFruUBBRailFlash());
            job.RunUpdate(0);
        });
    }

    static void setVrImage(const std::string& property,
                           const std::string& value)
    {
        service_under_test::setProperty(
            "/xyz/openbmc_project/Bootwright",
            "xyz.openbmc_project.Bootwright.SecureImageInfo.VR", property,
            value);
    }

    // Static because the suite-level functions set and delete it; inline allows the definition to
    // stand inside the class.
    static inline testing_board::Daemon* fusewarden = nullptr;
};

TEST_F(VrUpdateBoard, MatchingOamVrsPublishOkAndVersionsWithoutProgramming)
{
    OAMVRService job(nullptr, false);
    const auto console = runOam(job);
    EXPECT_EQ(vrImage("VRStatus"), "OK");
    // A run that only compares CRCs must not count as an update.
    EXPECT_FALSE(job.IsUpdated());
    for (int n = 0; n < 8; ++n)
    {
        SCOPED_TRACE("OAM " + std::to_string(n));
        const std::string board = "OAM_" + std::to_string(n);
        // The version ends in the bundle's ConfigVersion, 1.2, and replaces the "00.00" from
        // SetUp.
        EXPECT_EQ(vrImage("OAM" + std::to_string(n) + "VRVersion"), "01.1.2");
        EXPECT_EQ(vrInfo(board, "VR_CONFIG_DIR"), storeA + "OAMVRx1");
        EXPECT_EQ(vrInfo(board, "VR_CONFIG_VERSION"), "1.2");
        EXPECT_THAT(console,
                    Contains("*** OAM " + std::to_string(n) +
                             " All VR CRCs match, no VRs were programmed***"));
        // The run remembers the folder used for each board; ReadWriteCycles takes its folders from
        // this same container.
        EXPECT_EQ(job.oamConfigDirs[static_cast<uint8_t>(n)],
                  storeA + "OAMVRx1");
    }
    // vr_status gathers one bit per finished OAM: 0x1 after OAM 0 and 0xff once all eight are
    // done. The UBB's revision 21 is the one published in SetUp from design "1".
    EXPECT_TRUE(inOrder(console, {"*** Run OAM VR Update process ***",
                                  "Sucessfully scan FRU device.",
                                  "UBB VRrev 21 compatible with OAM0 VRrev 1",
                                  "oam vr_status: 0x1", "oam vr_status: 0xff",
                                  "*** End OAM VR Update process ***"}));
}

TEST_F(VrUpdateBoard, MatchingUbbVrsPublishOkWithoutProgramming)
{
    UBBVRService job(nullptr, false);
    const auto console = runUbb(job);
    EXPECT_EQ(vrImage("VRStatus"), "OK");
    EXPECT_EQ(vrImage("UBBVRVersion"), "01.1.2");
    EXPECT_EQ(vrInfo("UBB", "VR_CONFIG_DIR"), storeA + "UBBVRx1");
    EXPECT_EQ(vrInfo("UBB", "VR_CONFIG_VERSION"), "1.2");
    EXPECT_FALSE(job.IsUpdated());
    // The UBB has a single status bit, so 0x1 already means complete. The two spaces after UBB in
    // the match line are part of the text compared.
    EXPECT_TRUE(inOrder(
        console, {"*** Run UBB VR Update process ***",
                  "VR config path: " + storeA + "UBBVRx1",
                  "*** UBB  All VR CRCs match, no VRs were programmed***",
                  "ubb vr_status: 0x1", "*** End UBB VR Update process ***"}));
}

TEST_F(VrUpdateBoard, AnOamVrWithAnotherCrcIsProgrammed)
{
    // Any value other than the bundle's CRC will do; OAM 3 alone differs, so the neighbours serve
    // as a control.
    setCrc(oamVr(3), "0x12345678");
    OAMVRService job(nullptr, false);
    const auto console = runOam(job);
    // Read back from the simulated device, so it proves that the real railflash programmed it and
    // that success was not merely reported.
    EXPECT_EQ(crcOf(oamVr(3)), fixtureCrc);
    EXPECT_TRUE(job.IsUpdated());
    EXPECT_EQ(vrImage("VRStatus"), "OK");
    EXPECT_THAT(redfishArgs("OpenBMC.0.2.0.FirmwareProgrammingFinished"),
                Contains("VR_3"));
    EXPECT_THAT(redfishArgs("Update.1.0.1.UpdateSuccessful"),
                Contains("VR_3," + storeA + "OAMVRx1"));
    // The match line must be missing for the programmed OAM 3 and present for the untouched OAM 4.
    EXPECT_THAT(console, Not(Contains("*** OAM 3 All VR CRCs match, no VRs "
                                      "were programmed***")));
    EXPECT_THAT(console, Contains("*** OAM 4 All VR CRCs match, no VRs were "
                                  "programmed***"));
}

// Same check for the UBB's single VR. The success entry names the board VR_UBB instead of giving
// it a number.
TEST_F(VrUpdateBoard, AUbbVrWithAnotherCrcIsProgrammed)
{
    setCrc(ubbVr, "0x12345678");
    UBBVRService job(nullptr, false);
    runUbb(job);
    EXPECT_EQ(crcOf(ubbVr), fixtureCrc);
    EXPECT_TRUE(job.IsUpdated());
    EXPECT_EQ(vrImage("VRStatus"), "OK");
    EXPECT_THAT(redfishArgs("Update.1.0.1.UpdateSuccessful"),
                Contains("VR_UBB," + storeA + "UBBVRx1"));
}

class OamRunHalts :
    public VrUpdateBoard,
    public ::testing::WithParamInterface<HaltCase>
{};

TEST_P(OamRunHalts, WithFailedStatusAndBootFailure)
{
    const HaltCase& c = GetParam();
    // Runs after SetUp and before the counts are taken, so entries made while preparing are not
    // mistaken for the halt's own.
    c.prepare();
    const size_t before = bootFailureEntries();
    // For rows whose message id is BootFailure itself, this count and the one above follow the
    // same single new entry.
    const size_t entriesBefore = redfishArgs(c.messageId).size();
    const Halt halt = runUntilHalt([](sem_t* semaphore) {
        // Created on the thread that parks in BootFailure, so the job lives on while the checks
        // below look at its effects.
        auto job = std::make_shared<OAMVRService>(semaphore, false);
        job->SetUpdateEnabled(true);
        job->RunUpdate(0);
    });
    EXPECT_TRUE(halt.posted) << c.what;
    EXPECT_THAT(halt.console, Contains(c.line));
    // Leaving the critical section must be the last thing printed; any later line would mean the
    // run went on after the halt.
    EXPECT_EQ(halt.console.back(), "*** Leave Boot Critical Section. ***");
    EXPECT_EQ(vrImage("VRStatus"), "Failed");
    EXPECT_EQ(bootFailureEntries(), before + 1);
    expectLastEntry(c, entriesBefore);
}

// Defined after storeA in the same source, so storeA is already initialised when this string is
// built.
const std::string dirA = storeA + "OAMVRx1";

// Nearly every row hits OAM 0, the first board of the run, so the status stays 0x0 where railflash
// ran. Exit values 5 and 13 both halt but report different message ids: ApplyFailed with the
// folder, and FirmwareUpdateFailed with "VR_0,1".
INSTANTIATE_TEST_SUITE_P(
    Table, OamRunHalts,
    ::testing::Values(
        HaltCase{"railflash fails (no VR at the address)",
                 [] { writeBundle(dirA, "OAM", fixtureCrc, "0x3A"); },
                 "oam vr_status: 0x0", "Update.1.0.1.ApplyFailed",
                 "/var/lib/images/A/vr-bundle/OAMVRx1,VR_0",
                 "*** Update OAM 0 FRU failed.***"},
        HaltCase{"railflash killed by a signal",
                 [] { fakeRailflash("kill -KILL $$"); }, "oam vr_status: 0x0",
                 "OpenBMC.0.2.0.FirmwareUpdateFailed", "VR_0,1",
                 "*** Update OAM 0 FRU failed abruptly***"},
        HaltCase{"exit value 5", [] { fakeRailflash("exit 5"); },
                 "oam vr_status: 0x0", "Update.1.0.1.ApplyFailed",
                 "/var/lib/images/A/vr-bundle/OAMVRx1,VR_0",
                 "*** Update OAM 0 failed due to  unknown error***"},
        HaltCase{"exit value 13", [] { fakeRailflash("exit 13"); },
                 "oam vr_status: 0x0", "OpenBMC.0.2.0.FirmwareUpdateFailed",
                 "VR_0,1"},
        HaltCase{"unknown OAM design",
                 [] {
                     // Only OAM 0 gets the unknown design; the rescan then brings it into the
                     // inventory before the run starts.
                     setFru(oamFruBus(0), "vr_hw_design", "ZZ-1");
                     rescanAll();
                 },
                 "OAM hardware design is unrecognized. Halting system boot "
                 "for safety.",
                 "ResourceEvent.1.2.1.ResourceUnrecognizedOEM",
                 "OAM_0,PartNumber,ZZ-1"},
        HaltCase{"forbidden UBB/OAM pair",
                 [] {
                     // UBB design "6" resolves to 26, and OAM 3 is then moved to 15. The other
                     // OAMs keep revision 1, so the message must name OAM 3.
                     designedFrus("1", "6");
                     setFru(oamFruBus(3), "vr_hw_design", "15");
                     rescanAll();
                     // SetUp published revision 21. Without a new scan the OAM run would compare
                     // against that old value and not reach the forbidden pair.
                     publishUbbDesign();
                 },
                 "UBB VRrev 26 incompatible with OAM3 VRrev 15",
                 "ResourceEvent.1.2.1.ResourceSelfTestFailed",
                 "VR mismatch between the UBB and OAM_3 secure boot failure"},
        HaltCase{"missing configuration", [] { fs::remove_all(dirA); },
                 "OAM Rev(1) config file directory "
                 "/var/lib/images/A/vr-bundle/OAMVRx1 not found.",
                 "OpenBMC.0.2.0.BootFailure", "RoT"},
        HaltCase{"revision without a folder",
                 [] {
                     designedFrus("21", "1"); // no shift for OAMs
                     // Places the files in the store itself, so even an empty folder name would
                     // lead to a configuration. The halt can then only come from the refused
                     // revision.
                     writeBundle(storeA, "OAM", fixtureCrc);
                 },
                 "OAM Rev(21) is forbidden.", "OpenBMC.0.2.0.BootFailure",
                 "RoT"}));

class UbbRunHalts :
    public VrUpdateBoard,
    public ::testing::WithParamInterface<HaltCase>
{};

TEST_P(UbbRunHalts, WithFailedStatusAndBootFailure)
{
    const HaltCase& c = GetParam();
    c.prepare();
    const size_t before = bootFailureEntries();
    const size_t entriesBefore = redfishArgs(c.messageId).size();
    const Halt halt = runUntilHalt([](sem_t* semaphore) {
        auto job = std::make_shared<UBBVRService>(semaphore, false);
        job->SetUpdateEnabled(true);
        // The scan has to fill the job's records before RunUpdate; its result is left unchecked
        // here because the row's console line and journal entry show where the run ended.
        job->ScanFruUBBRailFlash();
        job->RunUpdate(0);
    });
    EXPECT_TRUE(halt.posted) << c.what;
    EXPECT_THAT(halt.console, Contains(c.line));
    EXPECT_EQ(vrImage("VRStatus"), "Failed");
    EXPECT_EQ(bootFailureEntries(), before + 1);
    expectLastEntry(c, entriesBefore);
}

// The UBB reports failures with its own texts: some rows have the message text inside the
// arguments, after VR_UBB. The 21 in "VR_UBB,21" is the revision of design "1". In the last row
// the folder stays and only vr_config.json is removed, which gives another message than the OAM
// row with the whole folder gone.
INSTANTIATE_TEST_SUITE_P(
    Table, UbbRunHalts,
    ::testing::Values(
        HaltCase{
            "railflash fails (no VR at the address)",
            [] { writeBundle(storeA + "UBBVRx1", "UBB", fixtureCrc, "0x3A"); },
            "ubb vr_status: 0x0", "Update.1.0.1.ApplyFailed",
            "/var/lib/images/A/vr-bundle/UBBVRx1,VR_UBB *** Update UBB "
            "FRU failed.***"},
        HaltCase{"railflash killed by a signal",
                 [] { fakeRailflash("kill -KILL $$"); }, "ubb vr_status: 0x0",
                 "Update.1.0.1.ApplyFailed",
                 "/var/lib/images/A/vr-bundle/UBBVRx1,VR_UBB *** Update UBB "
                 "failed abruptly.***"},
        HaltCase{"exit value 2", [] { fakeRailflash("exit 2"); },
                 "ubb vr_status: 0x0", "OpenBMC.0.2.0.FirmwareUpdateFailed",
                 "VR_UBB,21",
                 "*** Update UBB FRU failed due to unknown error***"},
        HaltCase{"design in no table row",
                 [] {
                     // "ABC" matches no design row and resolves to revision 0, which has no
                     // folder. The files go into the store itself, so a missing configuration
                     // cannot be the cause.
                     designedFrus("1", "ABC");
                     writeBundle(storeA, "UBB", fixtureCrc);
                 },
                 "UBB Rev(0) is forbidden.", "OpenBMC.0.2.0.BootFailure",
                 "RoT"},
        HaltCase{"missing configuration",
                 [] { fs::remove(storeA + "UBBVRx1/vr_config.json"); },
                 "Config files not found in the following directory:UBBVRx1",
                 "OpenBMC.0.2.0.BootFailure", "RoT"}));

TEST_F(VrUpdateBoard, OutOfWriteCyclesFailsWithoutAHalt)
{
    // Exit value 254 is how railflash reports used-up write cycles. It must end as a failed status
    // without a halt: both jobs run on the test's own thread without a semaphore, and RunUpdate
    // has to return.
    fakeRailflash("exit 254");
    UBBVRService ubb(nullptr, false);
    auto console = runUbb(ubb);
    EXPECT_TRUE(ubb.IsUpdated()); // the caller asks for an AC cycle
    EXPECT_EQ(vrImage("VRStatus"), "Failed");
    EXPECT_THAT(console,
                Contains("*** Failed UBB VR Update : VRStatus - Failed ***"));

    OAMVRService oam(nullptr, false);
    console = runOam(oam);
    // The two jobs differ here: the same exit value marks the UBB job as updated but not the OAM
    // job.
    EXPECT_FALSE(oam.IsUpdated());
    EXPECT_EQ(vrImage("VRStatus"), "Failed");
    EXPECT_EQ(vrImage("OAM7VRVersion"), "01.1.2"); // every OAM went on
    EXPECT_THAT(console,
                Contains("*** Failed OAM VR Update : VRStatus - Failed ***"));
    EXPECT_THAT(redfishArgs("Update.1.0.1.ApplyFailed"),
                Contains("OUT OF WRITE CYCLES,VR_5"));
}

// railflash's arguments: update switch and SMC reset as the job has them.
TEST_F(VrUpdateBoard, RailflashGetsTheJobsSwitches)
{
    // Appends its arguments, one line per call. Exit value 1 lets the run continue, so all boards
    // leave a line.
    fakeRailflash("echo \"$@\" >> /run/vr-service-test/args; exit 1");
    // The script only appends, so lines from an earlier run would shift the indexes checked below.
    fs::remove("/run/vr-service-test/args");
    OAMVRService oam(nullptr, true);
    // Calls RunUpdate directly, because runOam would enable updates and this job must pass on the
    // disabled switch.
    consoleTexts([&] { oam.RunUpdate(0); });
    UBBVRService ubb(nullptr, false);
    runUbb(ubb);
    std::ifstream args("/run/vr-service-test/args");
    std::vector<std::string> lines;
    for (std::string line; std::getline(args, line);)
    {
        lines.push_back(line);
    }
    // Eight OAM calls followed by one UBB call, so index 3 is OAM 3 and index 8 is the UBB.
    ASSERT_EQ(lines.size(), 9U);
    // The first switch is the job's update setting and the second its SMC reset. The OAM job has
    // them as false and true, the UBB job as true and false; the third stays false for both.
    EXPECT_EQ(lines[3], "oam 3 " + dirA + " false true false");
    EXPECT_EQ(lines[8], "ubb 14 " + storeA + "UBBVRx1 true false false");
}

// IBC/eFuse enables around an OAM's run: only revisions 4, 7 and 14, never
// after an SMC reset; fusewarden's writes show on the power-manager device.
struct IbcCase
{
    const char* design;
    bool smcReset;
    // Whether the run is expected to switch the enables on and off again.
    bool switched;
};

class IbcAroundTheRun :
    public VrUpdateBoard,
    public ::testing::WithParamInterface<IbcCase>
{};

TEST_P(IbcAroundTheRun, ReachesFusewardenOnlyWhenTheDesignNeedsIt)
{
    const IbcCase& c = GetParam();
    // The folder suffix is the revision as a hexadecimal digit, so revision 14 becomes E.
    const std::map<std::string, std::string> folder{{"1", "OAMVRx1"},
                                                    {"4", "OAMVRx4"},
                                                    {"7", "OAMVRx7"},
                                                    {"14", "OAMVRxE"}};
    designedFrus(c.design, "1");
    writeBundle(storeA + folder.at(c.design), "OAM", fixtureCrc);
    const std::string rmBus = "7"; // OAM 2's power-manager device
    // Drops what SetUp and earlier tests caused on this device, so the trace read later belongs to
    // this run alone.
    ubbsim::control("trace " + rmBus + " 0x56 clear");
    OAMVRService job(nullptr, c.smcReset);
    const auto console = runOam(job);
    const auto writes =
        writesOf(ubbsim::control("trace " + rmBus + " 0x56 writes"));
    // The first four writes belong to switching on before the update and the last four to
    // switching off after it. The two halves differ only in the final byte of their third write,
    // so the order of the halves matters.
    const std::vector<std::string> enableThenDisable = {
        "w 0f 05 00 00 00 00", "w 0f 0d 03",          "w 0f 05 00 00 00 02",
        "w 0f 0d 03",          "w 0f 05 00 00 00 00", "w 0f 0d 03",
        "w 0f 05 00 00 00 01", "w 0f 0d 03",
    };
    // Without switching the list must be empty: the device gets no write at all, not merely a
    // harmless one.
    EXPECT_EQ(writes,
              c.switched ? enableThenDisable : std::vector<std::string>{});
    // The trace covers only OAM 2, while this count covers the run: one success line for each of
    // the eight OAMs, or none.
    EXPECT_EQ(std::count(console.begin(), console.end(),
                         "Enabled Efuse EN and IBC EN successfully"),
              c.switched ? 8 : 0);
    EXPECT_EQ(vrImage("VRStatus"), "OK");
}

// Revision 7 appears twice, with and without an SMC reset, so the reset alone decides between the
// two rows.
INSTANTIATE_TEST_SUITE_P(Table, IbcAroundTheRun,
                         ::testing::Values(IbcCase{"1", false, false},
                                           IbcCase{"4", false, true},
                                           IbcCase{"7", false, true},
                                           IbcCase{"14", false, true},
                                           IbcCase{"7", true, false}));

TEST_F(VrUpdateBoard, IbcSwitchSkipsOtherRevisionsAndReportsFailures)
{
    // Counts the skip notes for OAM 6 by their exact text, the function that wrote them and their
    // informational priority.
    const auto skipped = [] {
        return testing_board::journal(
                   {"MESSAGE=Skipping ctrl_IBC_EN_and_Efuse_EN Enabled? 1 "
                    "oam_index : 6",
                    "CODE_FUNC=ctrl_IBC_EN_and_Efuse_EN", "PRIORITY=6"})
            .size();
    };
    const size_t before = skipped();
    ubbsim::control("trace 11 0x56 clear");
    // None of these is 4, 7 or 14, and the list includes neighbours of those values and the
    // largest 32-bit number. Skipping counts as success, so each call must answer true.
    for (uint32_t rev : {0U, 1U, 3U, 5U, 8U, 13U, 15U, 0xFFFFFFFFU})
    {
        EXPECT_TRUE(ctrl_IBC_EN_and_Efuse_EN(6, true, rev)) << rev;
    }
    // One note for each of the eight revisions tried.
    EXPECT_EQ(skipped(), before + 8);
    EXPECT_TRUE(writesOf(ubbsim::control("trace 11 0x56")).empty());
    // fusewarden refuses an OAM index it does not have.
    const auto refused = consoleTexts(
        [] { EXPECT_FALSE(ctrl_IBC_EN_and_Efuse_EN(9, true, 7)); });
    // The refused call used revision 7, which passes the revision filter, so the request really
    // went to fusewarden. Its refusal becomes a false result and one console line.
    EXPECT_EQ(refused.size(), 1U);
    EXPECT_THAT(refused.front(), HasSubstr("Failed to enable IBC and Efuse"));
}

// Restore of a revision folder from the read-only image, per side.
struct RestoreCase
{
    const char* what;
    // Whether side B's store folder exists before the restore; this decides between copying one
    // revision folder and copying the whole tree.
    bool storeThere;
    // Can only be true together with storeThere, since writing the folder also creates the store.
    bool folderThere;
    bool readOnlyFolderThere;
    // Tells whether the restore went through, not whether the revision is now present; the last
    // table row has true here and false in folderAfter.
    bool result;
    bool folderAfter;
};

class BundleRestore : public ::testing::TestWithParam<RestoreCase>
{};

TEST_P(BundleRestore, CopiesOnlyWhatIsMissing)
{
    const RestoreCase& c = GetParam();
    fs::remove_all("/var/lib/images");
    fs::remove_all("/run/initramfs/ro");
    const std::string storeB = "/var/lib/images/B/vr-bundle/";
    // A second revision that nobody asks for. Finding it in the store afterwards shows that the
    // whole tree was copied.
    writeBundle(readOnlyB + "OtherRev", "OAM", "0x1");
    // The CRC values 0xA, 0xB and 0xC serve as marks of origin: side A's image, side B's image and
    // the store's own folder.
    writeBundle(readOnlyA + "UBBVRx2", "UBB", "0xA"); // side A: never read
    if (c.readOnlyFolderThere)
    {
        writeBundle(readOnlyB + "UBBVRx2", "UBB", "0xB");
    }
    if (c.storeThere)
    {
        fs::create_directories(storeB);
    }
    if (c.folderThere)
    {
        writeBundle(storeB + "UBBVRx2", "UBB", "0xC");
    }
    bool result = false;
    // The second argument selects the side: true means B, so both source and destination lie under
    // B.
    const auto console =
        consoleTexts([&] { result = RestoreVrBundle("UBBVRx2", true); });
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(fs::exists(storeB + "UBBVRx2/vr_config.json"), c.folderAfter);
    // A restore for side B must not create anything on side A.
    EXPECT_FALSE(fs::exists("/var/lib/images/A"));
    // A folder that is already there is left alone without a word. It must still hold 0xC, not the
    // 0xB of the read-only copy.
    if (c.folderThere)
    {
        EXPECT_TRUE(console.empty());
        std::ifstream kept(storeB + "UBBVRx2/vr_config.json");
        EXPECT_THAT(std::string(std::istreambuf_iterator<char>(kept), {}),
                    HasSubstr("0xC"));
    }
    // The whole read-only tree comes along when the store was missing.
    EXPECT_EQ(fs::exists(storeB + "OtherRev"), !c.storeThere && c.result);
}

// With the store present only the wanted folder is copied, and a missing copy is a failure. With
// the store missing the whole tree is copied; the last row succeeds in that even though the tree
// lacks the wanted revision.
INSTANTIATE_TEST_SUITE_P(
    Table, BundleRestore,
    ::testing::Values(RestoreCase{"folder there", true, true, true, true, true},
                      RestoreCase{"folder missing, copy there", true, false,
                                  true, true, true},
                      RestoreCase{"folder and copy missing", true, false, false,
                                  false, false},
                      RestoreCase{"store missing", false, false, true, true,
                                  true},
                      RestoreCase{"store missing, revision not in the copy",
                                  false, false, false, true, false}));

TEST(BundleRestoreFailures, ReportMissingSourcesAndFailedCopies)
{
    fs::remove_all("/var/lib/images");
    fs::remove_all("/run/initramfs/ro");
    // Neither tree exists here, so the restore for side A has no source and must say so with both
    // paths.
    auto console =
        consoleTexts([] { EXPECT_FALSE(RestoreVrBundle("X", false)); });
    EXPECT_THAT(console,
                Contains("\"" + readOnlyA +
                         "\"doesn't exists. Couldn't Initiate Copy to \"" +
                         storeA + "\""));
    // A plain file where the revision folder belongs: the copy fails.
    fs::create_directories(storeA);
    // The name exists but is not a folder, so it does not count as a restored revision and stands
    // in the way of the copy.
    std::ofstream(storeA + "UBBVRx3") << "not a folder";
    writeBundle(readOnlyA + "UBBVRx3", "UBB", "0x1");
    console =
        consoleTexts([] { EXPECT_FALSE(RestoreVrBundle("UBBVRx3", false)); });
    EXPECT_THAT(console.back(), HasSubstr("failed"));
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The store's folder is full before the copy is done: no folder is left
// under the revision's name (a half one would be taken as restored by
// every later start), and once there is room the next restore is whole.
TEST(BundleRestoreFailures, ACopyCutShortLeavesNothingAndTheNextOneIsWhole)
{
    fs::remove_all("/var/lib/images");
    fs::remove_all("/run/initramfs/ro");
    const std::string source = readOnlyA + "UBBVRx1";
    writeBundle(source, "UBB", "0x1");
    // 256 KiB cannot fit into the 64 KiB store mounted below, so the copy is bound to fail after
    // it has begun.
    std::ofstream(source + "/spare.hex") << std::string(256 * 1024, 'h');
    fs::create_directories(storeA);
    // Ties the mount to a scope, so it is taken down even when an ASSERT ends the test early.
    // Otherwise the small file system would remain over the store for later tests.
    struct SmallStore
    {
        SmallStore()
        {
            mounted = mount("tmpfs", storeA.c_str(), "tmpfs", 0,
                            "size=64k,mode=0755") == 0;
        }
        ~SmallStore()
        {
            // MNT_DETACH removes the mount from the tree at once, even if something still has a
            // file open on it.
            umount2(storeA.c_str(), MNT_DETACH);
        }
        bool mounted = false;
    } small;
    ASSERT_TRUE(small.mounted) << std::strerror(errno);
    // An unrelated entry in the store, which the clean-up after the failed copy must not remove.
    std::ofstream(storeA + "kept") << "other";

    auto console =
        consoleTexts([] { EXPECT_FALSE(RestoreVrBundle("UBBVRx1", false)); });
    EXPECT_THAT(console.back(), HasSubstr("failed"));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(storeA))
    {
        left.push_back(entry.path().filename());
    }
    // Compares the whole listing, so a leftover under a temporary name would fail the test just
    // like a half-filled revision folder.
    EXPECT_EQ(left, std::vector<std::string>{"kept"});

    // A remount changes the size and keeps the contents, so the second restore meets exactly what
    // the failed one left behind.
    ASSERT_EQ(mount("tmpfs", storeA.c_str(), "tmpfs", MS_REMOUNT, "size=4m"),
              0);
    console =
        consoleTexts([] { EXPECT_TRUE(RestoreVrBundle("UBBVRx1", false)); });
    for (const char* file : {"vr_config.json", "gen3.hex", "spare.hex"})
    {
        // Compared as a plain bool, so a mismatch prints the file's name and not 256 KiB of
        // content.
        EXPECT_TRUE(readFile(storeA + "UBBVRx1/" + file) ==
                    readFile(source + "/" + file))
            << file;
    }
}

} // namespace

// The VR update switch files and the UBB step's early ends.
struct SwitchCase
{
    const char* force;  // nullptr: no file
    const char* enable; // nullptr: no file
    // State of both jobs before the check. Where it differs from the expected state, the row
    // proves that the switch was really set.
    bool before;
    // The answer of CheckRailFlashEnabled, which is separate from the switch: "0" in the file is a
    // successful read that disables updates.
    bool result;
    bool enabled;
};

class RailFlashSwitch : public ::testing::TestWithParam<SwitchCase>
{};

TEST_P(RailFlashSwitch, SetsBothJobs)
{
    const SwitchCase& c = GetParam();
    // Starts with an empty folder, so a nullptr in the row really means that the file is missing.
    fs::remove_all("/var/lib/bootwright");
    fs::create_directories("/var/lib/bootwright");
    if (c.force != nullptr)
    {
        std::ofstream("/var/lib/bootwright/force_bundleupdate") << c.force;
    }
    if (c.enable != nullptr)
    {
        std::ofstream("/var/lib/bootwright/enable_railflash") << c.enable;
    }
    SecureBootService service(nullptr, false, SecureBootService::Unread{});
    service.oamVRService->SetUpdateEnabled(c.before);
    service.ubbVRService->SetUpdateEnabled(c.before);
    bool result = false;
    consoleTexts([&] { result = CheckRailFlashEnabled(service); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(service.oamVRService->IsUpdateEnabled(), c.enabled);
    EXPECT_EQ(service.ubbVRService->IsUpdateEnabled(), c.enabled);
}

// In the first row the force file's 1 wins over the enable file's 0. "10" enables as well as "1",
// and an empty enable file leaves updates off with a true answer. Without an enable file, and with
// the force file empty or missing too, the answer is false and jobs that were enabled end up
// disabled.
INSTANTIATE_TEST_SUITE_P(
    Table, RailFlashSwitch,
    ::testing::Values(SwitchCase{"1\n", "0\n", false, true, true},
                      SwitchCase{"0\n", "0\n", true, true, false},
                      SwitchCase{nullptr, "1", false, true, true},
                      SwitchCase{nullptr, "10", false, true, true},
                      SwitchCase{nullptr, "x", true, true, true},
                      SwitchCase{nullptr, "", false, true, false},
                      SwitchCase{"", nullptr, true, false, false},
                      SwitchCase{nullptr, nullptr, true, false, false}));

TEST(RailFlashSwitchJobs, MissingJobLeavesTheSwitchesAndAnswersFalse)
{
    fs::create_directories("/var/lib/bootwright");
    // This content would enable updates if both jobs existed, so a UBB job that stays disabled
    // shows that the check stopped before setting anything.
    std::ofstream("/var/lib/bootwright/force_bundleupdate") << "1";
    SecureBootService service(nullptr, false, SecureBootService::Unread{});
    service.ubbVRService->SetUpdateEnabled(false);
    service.oamVRService.reset();
    // Starts as true, so the false expected below must come from the call.
    bool result = true;
    EXPECT_EQ(
        consoleTexts([&] { result = CheckRailFlashEnabled(service); }),
        std::vector<std::string>{"OAM/VR VR service initialization failed"});
    EXPECT_FALSE(result);
    EXPECT_FALSE(service.ubbVRService->IsUpdateEnabled());
    // This test has no fixture to clean up after it, and a force file left behind would enable
    // updates in later tests.
    fs::remove("/var/lib/bootwright/force_bundleupdate");
}

TEST(UbbStep, EndsEarlyWithoutAJobOrAUbbFru)
{
    SecureBootService service(nullptr, false, SecureBootService::Unread{});
    EXPECT_NE(service.oamVRService, nullptr);
    // The service was built without a semaphore and its UBB job must have taken over exactly that.
    EXPECT_EQ(service.ubbVRService->bootCriticalSection, nullptr);
    SecureBootService jobless(nullptr, false, SecureBootService::Unread{});
    // A second service is used, so the first keeps its UBB job for the part with the missing FRU.
    jobless.ubbVRService.reset();
    EXPECT_EQ(consoleTexts([&] { UBBRailFlashProcess(jobless); }),
              std::vector<std::string>{"UBB VR Service initialization fail"});

    // No rescanAll is needed, because the UBB step runs the rescan loop itself and will miss the
    // board in every round.
    ubbsim::control("fru 14 0x50 erase");
    const auto console = consoleTexts([&] { UBBRailFlashProcess(service); });
    EXPECT_TRUE(inOrder(console, {"*** Failed FRU scanning ***",
                                  "*** Failed UBB VR Update process ***"}));
    // The update run must not start without a scanned UBB.
    EXPECT_THAT(console, Not(Contains("*** Run UBB VR Update process ***")));
    // Done by hand because this is a plain TEST; without it the UBB FRU would stay erased for the
    // tests that follow.
    defaultFrus();
}

// The UBB step with the service's own jobs: the switch file missing lets
// the run go on (disabled), and the boot partition record's VR side picks
// the bundle.
TEST_F(VrUpdateBoard, UbbStepRunsWithoutTheSwitchFile)
{
    // Removes both switch files at once by taking their folder away.
    fs::remove_all("/var/lib/bootwright");
    SecureBootService service(nullptr, false, SecureBootService::Unread{});
    const auto console = consoleTexts([&] { UBBRailFlashProcess(service); });
    // The failed read of the switch is reported but does not end the step: the scan and the run
    // still follow, and the run itself then declines to update.
    EXPECT_TRUE(inOrder(console, {"Open the file enable_railflash failed",
                                  "Read VR configuration file failed",
                                  "Sucessfully scan FRU device.",
                                  "*** Run UBB VR Update process ***",
                                  "No VR update. UBB VR update is disabled"}))
        << ::testing::PrintToString(console);
    EXPECT_EQ(crcOf(ubbVr), fixtureCrc);
}

TEST_F(VrUpdateBoard, UbbStepTakesTheBundleOfTheRecordsVrSide)
{
    fs::create_directories("/var/lib/bootwright");
    std::ofstream("/var/lib/bootwright/enable_railflash") << "1\n";
    // Removes side A's bundles, so a run that ignored the record would find no configuration.
    fs::remove_all(storeA);
    writeBundle("/var/lib/images/B/vr-bundle/UBBVRx1", "UBB", fixtureCrc);
    SecureBootService service(nullptr, false, SecureBootService::Unread{});
    // Sets the record's VR entry to 1, which stands for side B; the 0 used by runOam and runUbb
    // stands for side A.
    service.bootPartitionRecord.sides[0x700] = 1;
    const auto console = consoleTexts([&] { UBBRailFlashProcess(service); });
    EXPECT_THAT(console, Contains("VR config path: "
                                  "/var/lib/images/B/vr-bundle/UBBVRx1"));
    EXPECT_THAT(
        console,
        Contains("*** UBB  All VR CRCs match, no VRs were programmed***"));
    // Looks for the path anywhere in a line, so even a passing mention of side A's store would
    // fail the test.
    EXPECT_THAT(console, Not(Contains(HasSubstr("/A/vr-bundle"))));
    EXPECT_FALSE(service.ubbVRService->IsUpdated());
}
