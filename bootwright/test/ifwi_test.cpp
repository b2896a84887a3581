// The OAMs' IFWI flashes on the simulated board: the parallel read-back
// with the UBB FPGA's MISO comparison, the check against the store with
// its programming attempts (oamfw-burn.sh stand-in), the per-OAM
// programming with flashcp, and the UBB FPGA and IFWI checks side by side.

#include "board_test.hpp"
#include "control_client.hpp"
#include "erot_endpoint.hpp"
#include "imagestore/image_hash.hpp"
#include "imagestore/image_store.hpp"
#include "imagestore/version_texts.hpp"
#include "power/power_log.hpp"
#include "secureboot/ifwi_device.hpp"
#include "secureboot/secure_boot.hpp"
#include "secureboot/ubb_fpga_device.hpp"
#include "secureboot/ubb_spi_path.hpp"
#include "standby_board.hpp"
#include "ubb_spi_board.hpp"

#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;
using standby_board::consoleTexts;
using standby_board::ctl;
using standby_board::journalCountWithId;
using namespace ubb_spi_board;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Calls the IFWI read, check and programming functions in this process and judges them by what
// they leave behind: console lines, journal events, recorded script arguments, bus traces and
// flash bytes. The fixture puts the eight OAM flashes into a known state and builds a strategy
// object, which carries headers, the inactive hash, the device mask and the dump prefix from call
// to call. A test then changes the board through ctl commands, makes its call and compares.
// TearDown checks that the SPI path was given back.
const std::string ifwiStore = imageStoreRoot;
const std::string imageA = ifwiStore + "/A/ifwi.bin";
const std::string imageB = ifwiStore + "/B/ifwi.bin";

// Bit n of the mask selects flash ifwi-n, and the default takes all eight. With 0x08 only OAM 3
// gets the image while the others keep what they held, which is how a single differing OAM is
// made.
void loadOams(const std::string& image, unsigned mask = 0xFF)
{
    for (unsigned n = 0; n < 8; ++n)
    {
        if (mask & (1U << n))
        {
            ctl("spi load ifwi-" + std::to_string(n) + " " + image);
        }
    }
}

// Redfish events of this process, read in one journal query.  Ids written
// without a registry prefix get one from the log library; a persistent
// event is counted once, by its persistent-log id.
class EventLog
{
  public:
    // The query filters on this process's id and runs once, so the object is a snapshot: events
    // logged later need a new EventLog.
    EventLog() :
        entries(testing_board::journal({"_PID=" + std::to_string(getpid())}))
    {}
    size_t count(const std::string& id, const std::string& text,
                 bool persistent = true) const
    {
        const char* field =
            persistent ? "REDFISH_NV_MESSAGE_ID" : "REDFISH_MESSAGE_ID";
        size_t n = 0;
        for (const auto& entry : entries)
        {
            n += entry.value(field, "") == "OpenBMC.0.2.0." + id &&
                 entry.value("MESSAGE", "").ends_with(text);
        }
        return n;
    }

  private:
    std::vector<nlohmann::json> entries;
};

// The events of one check, counted in the journal.
struct Events
{
    size_t notEqual;
    size_t hashDiffers;
    size_t recovery;
    size_t started;
    size_t failed;

    static Events now()
    {
        const EventLog log;
        // The initialisers are positional and of one type, so they have to follow the order of the
        // fields; a swap would compile and mix up the counts. The first two events are looked up
        // as non-persistent ones.
        return {
            log.count("BundleCheckFailure",
                      "All IFWI firmware are not equal. Do update IFWI "
                      "with active image from SMC storage.",
                      false),
            log.count("BundleCheckFailure",
                      "Updating IFWI with image in active SMC parition", false),
            log.count("AutomaticRecoveryTriggered",
                      "Component IFWI enters auto recovery mode."),
            log.count("FirmwareUpdateStarted", "Start IFWI firmware update."),
            log.count("FirmwareUpdateFailed",
                      "The IFWI is update error the 3 time.")};
    }
    // The journal still holds events of earlier cases in this process, so only the difference
    // belongs to one check: 4 starts before and 7 after give 3. The counts are unsigned, so before
    // has to be the older snapshot or the result wraps.
    Events since(const Events& before) const
    {
        return {notEqual - before.notEqual, hashDiffers - before.hashDiffers,
                recovery - before.recovery, started - before.started,
                failed - before.failed};
    }
    bool operator==(const Events&) const = default;
};

void PrintTo(const Events& e, std::ostream* os)
{
    *os << "notEqual=" << e.notEqual << " hashDiffers=" << e.hashDiffers
        << " recovery=" << e.recovery << " started=" << e.started
        << " failed=" << e.failed;
}

// "Store sides A and B with different IFWI images, all eight OAMs present
// and holding side A's image, the SPI path idle."
class OamsHoldTheStoreImage : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        generate("A");
        // Side B gets its own seed and version so the two images can be told apart; tests expect
        // 0x01020304 wherever side B's header supplies the version.
        generate("B",
                 {"--set", "ifwi.seed=77", "--set", "ifwi.version=0x01020304"});
        idlePath();
        loadOams(imageA);
        // 0x500 gives the IFWI strategy, as 0x400 gives the UBB FPGA's in the last test. Both
        // headers and side B's file hash are put in place here, so that a test can check against
        // either side.
        strategy = CreateImageProcessStrategy({}, 0, 0x500);
        ASSERT_TRUE(strategy && strategy->FetchAHDR());
        ASSERT_TRUE(ProcessInactiveAHDR(strategy, 0x500));
        ASSERT_TRUE(CalculateFileSha384(imageB, strategy->inactiveHash));
    }
    // Runs after failed tests too, so a controller left bound or a select line left at 1 is
    // reported by the test that caused it.
    void TearDown() override
    {
        EXPECT_FALSE(SpiControllerBound());
        EXPECT_EQ(standby_board::line("SMC_UBB_FPGA_SPI_SEL"), 0);
        EXPECT_EQ(ctl("spi overlaps"), "0");
    }

    std::shared_ptr<ImageProcessStrategy> strategy;
};

struct CheckCase
{
    const char* name;
    std::function<void()> board; // the OAMs' state before the check
    // 0 checks against side A and its active header, 1 against side B and the inactive one.
    uint32_t side;
    bool updateOnReboot;
    const char* plan; // the script's exit statuses
    bool result;
    size_t programmings;
    size_t transfers; // copies from the MTD node (two for a whole read)
    Events events;
    std::vector<std::string> lines;
};

class IfwiCheck :
    public OamsHoldTheStoreImage,
    public ::testing::WithParamInterface<CheckCase>
{};

TEST_P(IfwiCheck, EndsWithTheStoreImageOnEveryOam)
{
    const CheckCase& c = GetParam();
    c.board();
    ctl(std::string("script plan oamfw-burn.sh ") + c.plan);
    const Events before = Events::now();
    // Starts as the opposite of the expected result, so the comparison cannot pass unless the call
    // sets it.
    bool ok = !c.result;
    const auto lines = consoleTexts(
        [&] { ok = CheckAndUpdateIFWI(*strategy, c.side, c.updateOnReboot); });
    EXPECT_EQ(ok, c.result);
    EXPECT_EQ(Events::now().since(before), c.events);
    for (const auto& line : c.lines)
    {
        EXPECT_THAT(lines, Contains(line));
    }
    EXPECT_EQ(ctl("script runs oamfw-burn.sh"), std::to_string(c.programmings));
    const std::string image = c.side == 0 ? imageA : imageB;
    const std::string version =
        c.side == 0 ? "0x" + hex8(strategy->activeAhdr.currentSWVersion)
                    : "0x01020304";
    for (size_t i = 0; i < c.programmings; ++i)
    {
        EXPECT_EQ(ctl("script args oamfw-burn.sh " + std::to_string(i)),
                  image + " " + version);
    }
    EXPECT_THAT(ctl("spi counts"),
                HasSubstr("transfers=" + std::to_string(c.transfers)));
    // A failed check makes no promise about the flashes. After a good one all eight are compared,
    // including those that were right before.
    if (c.result)
    {
        const std::string wanted = fileBytes(image);
        for (unsigned n = 0; n < 8; ++n)
        {
            EXPECT_TRUE(flashBytes("ifwi-" + std::to_string(n),
                                   wanted.size()) == wanted)
                << "OAM " << n;
        }
    }
}

// Bit 3 stands for OAM 3, the flash that loadOams(imageB, 0x08) changes. The presence value 0x00
// means all eight are there, since a 0 bit marks a present OAM.
const char* notEqualLine = "MISO neq reg val is non zero - 0x08OAM pres: 0x00";

// The transfer counts show when the flashes are read again. OneOamDiffers needs 4: a whole read
// that finds the mismatch and another after programming. ScriptFailsThreeTimes starts from the
// same board and stays at 2, so no read follows a failed script run. AllEqualButNotTheStore also
// stays at 2: its one whole read finds the hash difference, and none follows the programming. In
// the events, {1, 0, 1, 3, 1} is one mismatch, one recovery, three starts and one final failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, IfwiCheck,
    ::testing::Values(
        CheckCase{"AllMatch",
                  [] {},
                  0,
                  false,
                  "",
                  true,
                  0,
                  2,
                  {0, 0, 0, 0, 0},
                  {"All good MISO neq val - 0x00"}},
        CheckCase{"OneOamDiffers",
                  [] { loadOams(imageB, 0x08); },
                  0,
                  false,
                  "",
                  true,
                  1,
                  4,
                  {1, 0, 1, 1, 0},
                  {notEqualLine}},
        CheckCase{"AllEqualButNotTheStore",
                  [] { loadOams(imageB); },
                  0,
                  false,
                  "",
                  true,
                  1,
                  2,
                  {0, 1, 1, 1, 0},
                  {"Hash mismatch found for IFWI DeviceImage with "
                   "ActiveImagefile."}},
        CheckCase{"ScriptFailsThreeTimes",
                  [] { loadOams(imageB, 0x08); },
                  0,
                  false,
                  "1 1 1",
                  false,
                  3,
                  2,
                  {1, 0, 1, 3, 1},
                  {"Retry updating IFWI, attempt #2",
                   "Retry updating IFWI, attempt #3",
                   "The IFWI contents not matching after retries."}},
        CheckCase{"UpdateOnReboot",
                  [] { loadOams(imageB, 0x08); },
                  0,
                  true,
                  "",
                  true,
                  1,
                  4,
                  {0, 0, 0, 1, 0},
                  {"Update IFWI FW (updateOnReboot=true)"}},
        CheckCase{"InactiveSideMatches",
                  [] { loadOams(imageB); },
                  1,
                  false,
                  "",
                  true,
                  0,
                  2,
                  {0, 0, 0, 0, 0},
                  {}},
        CheckCase{"InactiveSideProgrammed",
                  [] {},
                  1,
                  false,
                  "",
                  true,
                  1,
                  2,
                  {0, 1, 1, 1, 0},
                  {"Hash mismatch found for IFWI DeviceImage with "
                   "InActiveImagefile."}},
        // A stale read-back equal to the store never stands in for a
        // failed copy.
        CheckCase{"FailedCopyOverAStaleDump",
                  [] {
                      // This old dump would match side A if the failed copy went unnoticed, and
                      // nothing would be programmed.
                      writeFile(ifwiDumpPath, fileBytes(imageA));
                      // The one failing transfer and the whole read after programming make 3. The
                      // notEqual event is expected although the flashes are all equal, so a failed
                      // read is handled like a mismatch.
                      ctl("spi fail-reads 1");
                  },
                  0,
                  false,
                  "",
                  true,
                  1,
                  3,
                  {1, 0, 1, 1, 0},
                  {"IFWI file dump failed"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OamsHoldTheStoreImage, DifferingPresenceAndMismatchFailTheRead)
{
    // 0x7F has only bit 7 clear, so OAM 7 alone is present.
    ctl("reg set 3 0x56 0x63 0x7F");
    // The flashes all hold the same image, so the mismatch register is forced to get a nonzero
    // value without a real difference.
    ctl("reg force 3 0x56 0x42 0xFF 0xFF");
    ctl("trace 3 0x56 clear");
    bool ok = true;
    const auto lines = consoleTexts([&] { ok = ReadIFWIImage(*strategy); });
    // Released before the checks, so the forced value does not outlast the call it is meant for.
    ctl("reg release 3 0x56 0x42");
    EXPECT_FALSE(ok);
    EXPECT_THAT(lines, Contains("MISO neq reg val is non zero - 0xffOAM pres: "
                                "0x7f"));
    const std::string trace = ctl("trace 3 0x56");
    // Even when it fails, the read ends by writing 0x00 to register 0x41 and then 0xff to register
    // 0x40.
    EXPECT_THAT(trace, ::testing::EndsWith("w 41 00; w 40 ff")) << trace;
}

struct ReadFailure
{
    const char* name;
    const char* inject;
    const char* line;
};

class IfwiReadFailure :
    public OamsHoldTheStoreImage,
    public ::testing::WithParamInterface<ReadFailure>
{};

// Each failure answers false and lets go of the line: a second read works.
TEST_P(IfwiReadFailure, AnswersFalseAndReleasesThePath)
{
    ctl(GetParam().inject);
    bool ok = true;
    const auto lines = consoleTexts([&] { ok = ReadIFWIImage(*strategy); });
    EXPECT_FALSE(ok);
    EXPECT_THAT(lines, Contains(GetParam().line));
    // Puts the board back in order. The second read uses the same strategy object, which has to
    // stay usable after a failure.
    idlePath();
    EXPECT_TRUE(ReadIFWIImage(*strategy));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IfwiReadFailure,
    ::testing::Values(
        ReadFailure{"BusMissing", "bus 3 missing", "Fail to open I2C bus"},
        ReadFailure{"RegisterWriteFails", "fault 3 0x56 fail-next 1 1",
                    "Fail to write data 0xff at Slave address 0x56 reg 0x42"},
        ReadFailure{"NoMtdAfterTheBind", "spi mtd missing",
                    "Failed to find the device to load IFWI image"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OamsHoldTheStoreImage, PlantedLinkAtTheDumpIsReplaced)
{
    const std::string target = "/run/precious";
    writeFile(target, "keep");
    // create_symlink throws when the path exists, so a dump from an earlier read has to go first.
    fs::remove(ifwiDumpPath);
    fs::create_symlink(target, ifwiDumpPath);
    EXPECT_TRUE(ReadIFWIImage(*strategy));
    EXPECT_EQ(fileBytes(target), "keep");
    struct stat st
    {};
    // lstat looks at the entry itself; stat would follow a link and report a regular file even if
    // the link were still there.
    ASSERT_EQ(lstat(ifwiDumpPath, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    EXPECT_TRUE(fileBytes(ifwiDumpPath) == fileBytes(imageA));
}

TEST_F(OamsHoldTheStoreImage, VersionFollowsTheImagesHeader)
{
    // A trailing slash is not the active path: the inactive header's version
    // (the script cannot read the path).
    EXPECT_FALSE(strategy->UpdateIFWI(imageA + "/"));
    EXPECT_EQ(ctl("script args oamfw-burn.sh 0"), imageA + "/ 0x01020304");

    // The service borrows the fixture's strategy, whose inactive header is side B's; the version
    // passed with imageB comes from there.
    SecureBootService service(nullptr, false, SecureBootService::Unread{});
    service.ifwiStrategy = strategy;
    service.InUseSide = 1;
    const size_t done =
        journalCountWithId("Update.1.0.1.UpdateSuccessful",
                           "IFWI update successfully with image " + imageB);
    EXPECT_TRUE(UpdateIFWIWithImage(service, imageB));
    // Index 1, because the failed call with the trailing slash was run 0.
    EXPECT_EQ(ctl("script args oamfw-burn.sh 1"), imageB + " 0x01020304");
    EXPECT_EQ(
        journalCountWithId("Update.1.0.1.UpdateSuccessful",
                           "IFWI update successfully with image " + imageB),
        done + 1);
    ctl("script plan oamfw-burn.sh 2");
    EXPECT_FALSE(UpdateIFWIWithImage(service, imageB));
}

// ---- One OAM at a time
// --------------------------------------------------------

struct PerOamCase
{
    const char* name;
    // A 0 bit means present: 0xFE is OAM 0 alone, 0x7F is OAM 7 alone.
    unsigned presence;          // register 0x63
    std::vector<unsigned> oams; // programmed, in order
    bool result;
};

class PerOamLoad :
    public OamsHoldTheStoreImage,
    public ::testing::WithParamInterface<PerOamCase>
{};

TEST_P(PerOamLoad, ProgramsEachPresentOamThroughItsSelectBit)
{
    const PerOamCase& c = GetParam();
    // With side B's image everywhere at the start, a flash that holds side A's afterwards must
    // have been programmed.
    loadOams(imageB);
    ctl("reg set 3 0x56 0x63 " + std::to_string(c.presence));
    ctl("trace 3 0x56 clear");
    std::vector<std::string> lines;
    bool ok = !c.result;
    lines = consoleTexts([&] { ok = LoadIfwiPerOam(*strategy); });
    EXPECT_EQ(ok, c.result);
    // The mask keeps the register's value as read, with 0 for present; it is not inverted.
    EXPECT_EQ(strategy->ifwiDeviceMask, c.presence);
    const std::string trace = ctl("trace 3 0x56");
    const std::string wanted = fileBytes(imageA);
    for (unsigned n = 0; n < 8; ++n)
    {
        // The checks below compare with this flag in both directions, so an absent OAM must show
        // no new image, no select write and no console line.
        const bool programmed =
            std::find(c.oams.begin(), c.oams.end(), n) != c.oams.end();
        EXPECT_EQ(flashBytes("ifwi-" + std::to_string(n), wanted.size()) ==
                      wanted,
                  programmed)
            << "OAM " << n;
        // An OAM is selected alone, by writing its own bit to register 0x40: OAM 7 shows as w 40
        // 80.
        EXPECT_EQ(trace.find("w 40 " + hex2(1U << n)) != std::string::npos,
                  programmed)
            << trace;
        EXPECT_EQ(std::find(lines.begin(), lines.end(),
                            "OAM at position " + std::to_string(n) + " ") !=
                      lines.end(),
                  programmed);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PerOamLoad,
    ::testing::Values(PerOamCase{"OnlyOam0", 0xFE, {0}, true},
                      PerOamCase{"None", 0xFF, {}, false},
                      PerOamCase{"All", 0x00, {0, 1, 2, 3, 4, 5, 6, 7}, true},
                      PerOamCase{"OnlyOam7", 0x7F, {7}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OamsHoldTheStoreImage, MissingI2cgetEndsTheLoadNotTheDaemon)
{
    // Copied before the change, as setenv may invalidate the pointer that getenv returned.
    const std::string path = std::getenv("PATH");
    setenv("PATH", "/nonexistent", 1);
    bool ok = true;
    const auto lines = consoleTexts([&] { ok = LoadIfwiPerOam(*strategy); });
    // Restored before the first assertion, because a failed ASSERT returns at once and would leave
    // later tests with the useless PATH.
    setenv("PATH", path.c_str(), 1);
    EXPECT_FALSE(ok);
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.front(), ::testing::StartsWith("Failed to run command"));
}

TEST(I2cgetOutput, FirstLineIsParsedAsHex)
{
    struct Case
    {
        const char* text;
        bool parsed;
        uint32_t value;
    };
    // A rejected text has to leave the output at 5. The 0x prefix and at least one digit are
    // required, a final newline is not, and a second line is ignored, so 0x00 followed by 0x11
    // gives 0.
    for (const Case c : {Case{"0x7f\n", true, 0x7F}, Case{"0xFE", true, 0xFE},
                         Case{"0x00\n0x11", true, 0}, Case{"", false, 5},
                         Case{"7f\n", false, 5}, Case{"0x\n", false, 5},
                         Case{"Error: Read failed\n", false, 5}})
    {
        uint32_t value = 5;
        EXPECT_EQ(ParseI2cgetValue(c.text, value), c.parsed) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST_F(OamsHoldTheStoreImage, PerOamDumpsAreComparedWithOam0s)
{
    const std::string prefix = strategy->ifwiDumpPrefix;
    ASSERT_TRUE(PrepareScratchArea());
    for (unsigned n = 0; n < 8; ++n)
    {
        writeFile(prefix + std::to_string(n) + ".bin",
                  fileBytes(n == 2 ? imageB : imageA));
    }
    // 0xF9 has bits 1 and 2 clear, and clear means present. OAM 0 counts as absent here, yet its
    // dump is still the reference.
    strategy->ifwiDeviceMask = 0xF9; // OAMs 1 and 2
    auto lines =
        consoleTexts([&] { EXPECT_FALSE(CompareIfwiDeviceDumps(*strategy)); });
    EXPECT_EQ(lines.back(),
              "Hash mismatch found for file: " + prefix + "2.bin");
    EXPECT_THAT(lines, Contains("Real file size: [6000]")); // OAM 1 first

    // OAM 2's dump still differs, but with 0xFD it is not marked present and is left out of the
    // comparison.
    strategy->ifwiDeviceMask = 0xFD; // OAM 1
    EXPECT_TRUE(CompareIfwiDeviceDumps(*strategy));
    fs::remove(prefix + "1.bin");
    lines =
        consoleTexts([&] { EXPECT_FALSE(CompareIfwiDeviceDumps(*strategy)); });
    EXPECT_EQ(lines.back(),
              "Hash mismatch found for file: " + prefix + "1.bin");
}

// ---- The two checks side by side
// -----------------------------------------------

// The UBB FPGA and IFWI checks run on parallel tasks: they take turns on
// the SPI path and both pass, again and again.
TEST_F(OamsHoldTheStoreImage, UbbFpgaAndIfwiChecksTakeTurnsOnThePath)
{
    erot_endpoint::Busdock busdock;
    ASSERT_TRUE(busdock.serving());
    ctl("spi load fpga-a " + ifwiStore + "/ubb-fpga-A.flash");
    ctl("spi load fpga-b " + ifwiStore + "/ubb-fpga-B.flash");
    sem_t section{};
    sem_init(&section, 0, 0);
    auto fpga = CreateImageProcessStrategy({&section, true}, 0, 0x400);
    ASSERT_TRUE(fpga && fpga->FetchAHDR());
    ASSERT_TRUE(PrepareScratchArea());
    // The threads only count failures; the assertions follow on the main thread after the joins.
    std::atomic<int> fpgaFailures{0};
    std::atomic<int> ifwiFailures{0};
    constexpr int rounds = 20;
    consoleTexts([&] {
        std::thread fpgaCheck([&] {
            for (int i = 0; i < rounds; ++i)
            {
                fpgaFailures += !VerifyUBBFPGAImage(*fpga);
            }
        });
        std::thread ifwiCheck([&] {
            for (int i = 0; i < rounds; ++i)
            {
                ifwiFailures += !CheckAndUpdateIFWI(*strategy, 0, false);
            }
        });
        // Joined inside the capture, so both threads have ended before it closes and before the
        // locals they refer to go away.
        fpgaCheck.join();
        ifwiCheck.join();
    });
    EXPECT_EQ(fpgaFailures, 0);
    EXPECT_EQ(ifwiFailures, 0);
    // A read disturbed by the other check could be repaired by programming and still answer true,
    // so the script must not have run at all.
    EXPECT_EQ(ctl("script runs oamfw-burn.sh"), "0");
}

} // namespace
