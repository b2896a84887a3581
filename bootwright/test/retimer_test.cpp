// The eight retimers on the simulated board: the device image check
// through the retimer image library (its switch selections and the
// retimers it reads), the programming script stand-in, the manual update
// flag, and the import of an operator's retimer package with its member
// check.

#include "hopforge.h"

#include "board_test.hpp"
#include "control_client.hpp"
#include "imagestore/image_hash.hpp"
#include "imagestore/image_store.hpp"
#include "power/power_log.hpp"
#include "process.hpp"
#include "secureboot/retimer_device.hpp"
#include "secureboot/retimer_package.hpp"
#include "standby_board.hpp"
#include "ubb_spi_board.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;
using standby_board::consoleTexts;
using standby_board::ctl;
using standby_board::inOrder;
using standby_board::journalCountWithId;
using namespace ubb_spi_board;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Each generated image set is a subfolder here. Side number 0 in the calls below stands for A and
// 1 for B, while "one" just lends its files to A.
const std::string store = imageStoreRoot;
// Holds the operator's archives, the manual update flag file and, during an import, a folder named
// after the image being imported.
const std::string packages = retimerImagesFolder;

// The reply is one text with fields such as "checks=" and "size=", which the tests pick out by
// substring.
std::string retimerState(unsigned n)
{
    return ctl("retimer " + std::to_string(n) + " state");
}

// How often each retimer's image port was asked, since the last clear.
std::vector<unsigned> checksPerRetimer()
{
    // Index n is retimer n, so the result compares directly with a vector of eight expected
    // counts.
    std::vector<unsigned> checks;
    for (unsigned n = 0; n < 8; ++n)
    {
        const std::string state = retimerState(n);
        // The 7 is the length of "checks=", which puts the position on the first digit. stoul then
        // stops at the first character that is not a digit, so later fields do no harm.
        const auto at = state.find("checks=") + 7;
        checks.push_back(static_cast<unsigned>(std::stoul(state.substr(at))));
    }
    return checks;
}

// Bit n of the mask stands for retimer n: 0x66 loads retimers 1, 2, 5 and 6. A mask of 0 loads
// nothing, which the device check cases rely on when no retimer is to differ.
void programRetimers(const std::string& image, unsigned mask)
{
    for (unsigned n = 0; n < 8; ++n)
    {
        if (mask & (1U << n))
        {
            ctl("retimer " + std::to_string(n) + " load " + image);
        }
    }
}

// Puts back the board state that outlives a test: faults, check counters, the switch register, its
// write trace and the record of script runs. The tests compare these exactly, so leftovers from an
// earlier test would fail a later one.
void clearRetimers()
{
    for (unsigned n = 0; n < 8; ++n)
    {
        ctl("retimer " + std::to_string(n) + " fault clear");
        ctl("retimer " + std::to_string(n) + " clear");
    }
    // The switch is closed before its trace is emptied, so the trace a test reads starts with that
    // test's own first channel selection.
    ctl("reg set 13 0x70 0 0");
    ctl("trace 13 0x70 clear");
    // Programming expects exactly one run and reads the arguments of run 0, which holds only if
    // the record starts empty.
    ctl("script clear");
}

// "Both store sides with the two-group retimer images (side B generated
// from another seed) and side A also with the one-image pair; every
// retimer holding side A's image of its group."
class RetimersHoldSideA : public ::testing::Test
{
  protected:
    // The order matters: side A is complete before the retimers are loaded from it, and faults are
    // cleared before loading, since a test such as the one with the nack on retimer 3 does not
    // clear its own.
    void SetUp() override
    {
        // Version 258 is 0x102, a value whose eight-digit hexadecimal text differs clearly from
        // its decimal text; VersionTextIsTheActiveHeadersInEightDigits depends on it.
        generate("A", {"--dual-retimer", "--set", "retimer-1.version=258"});
        generate("B", {"--dual-retimer", "--seed", "2"});
        generate("one", {});
        // The one-image pair has other file names than the two-group images, so both layouts can
        // stand side by side in A, and component 0x600 can be tested next to 0x601 and 0x602.
        for (const char* file : {"retimer.bin", "retimer.ahdr"})
        {
            fs::copy_file(store + "/one/" + file, store + "/A/" + file,
                          fs::copy_options::overwrite_existing);
        }
        clearRetimers();
        // The masks split the eight retimers without overlap: 0x66 is 1, 2, 5 and 6, 0x99 is 0, 3,
        // 4 and 7, and together they give 0xFF.
        programRetimers(image("A", "retimer-1"), 0x66);
        programRetimers(image("A", "retimer-2"), 0x99);
    }
    void TearDown() override
    {
        // Every call leaves the switch closed.
        EXPECT_EQ(ctl("reg get 13 0x70 0"), "0x00");
    }

    static std::string image(const std::string& side, const std::string& name)
    {
        return store + "/" + side + "/" + name + ".bin";
    }
    // Returns a strategy whose header has already been fetched, because the programming tests read
    // the version from activeAhdr before they call the code under test.
    static std::shared_ptr<ImageProcessStrategy> strategyOf(uint32_t id)
    {
        auto s = CreateImageProcessStrategy({}, 0, id);
        // The null test comes first, so a strategy that could not be created is reported as a
        // failed expectation here instead of being dereferenced on this line.
        EXPECT_TRUE(s && s->FetchAHDR());
        return s;
    }
};

// ---- The device image check ---------------------------------------------

struct DeviceCheckCase
{
    // Becomes the suffix of the generated test's name, so it must be unique in the list and hold
    // nothing but letters, digits and underscores.
    const char* name;
    const char* component;
    uint32_t id;
    uint32_t side;
    unsigned differing; // retimers given another image first
    bool result;
    std::vector<int> asked; // the switch values, in the order asked
    // Side folder of the image expected in the log. Null marks a component name that is refused
    // before an image is chosen: the expected path is then empty and the error is "Invalid
    // component."
    const char* imageSide;
};

// Takes the parameter through WithParamInterface because the fixture it extends is a plain one,
// which TEST_F also uses directly.
class DeviceCheck :
    public RetimersHoldSideA,
    public ::testing::WithParamInterface<DeviceCheckCase>
{};

TEST_P(DeviceCheck, AsksEachRetimerInTableOrderUntilOneDiffers)
{
    const DeviceCheckCase& c = GetParam();
    if (std::string(c.component) == "Retimer")
    {
        // SetUp loaded the two group images, but component 0x600 is compared with the single image
        // for all eight, so all of them are loaded again.
        programRetimers(image("A", "retimer"), 0xFF);
    }
    if (c.side == 1)
    {
        programRetimers(image("B", "retimer-1"), 0x66);
    }
    // Must come after the loads above, as it overwrites some of their retimers. With 0x20, retimer
    // 5 ends up with side B's second image while 1, 2 and 6 keep the right one.
    programRetimers(image("B", "retimer-2"), c.differing);
    auto strategy = strategyOf(c.id);
    // Starts as the opposite of the expected result, so the check passes only if the call really
    // assigned the value.
    bool ok = !c.result;
    const auto lines = consoleTexts(
        [&] { ok = ReadRetimerConfig(*strategy, c.side, c.component); });
    EXPECT_EQ(ok, c.result);

    const std::string path =
        c.imageSide == nullptr
            ? ""
            : image(c.imageSide, RetimerNameFromComponentId(c.id));
    // Builds the complete console output, one line per retimer asked, plus the error lines. The
    // comparison below is for equality, so an additional line or another order fails the test too.
    std::vector<std::string> wanted;
    std::vector<unsigned> checks(8, 0);
    for (size_t i = 0; i < c.asked.size(); ++i)
    {
        wanted.push_back("i2cSwitchValues[" + std::to_string(i) + "] = " +
                         std::to_string(c.asked[i]) + ", image = " + path);
        // A switch value has a single bit set, and its position is the retimer's number: 32 has
        // five trailing zeros and so marks retimer 5.
        checks[__builtin_ctz(static_cast<unsigned>(c.asked[i]))] = 1;
    }
    // A refused component name and a differing image end with the same last line; just the line
    // before it tells them apart.
    if (!c.result)
    {
        wanted.push_back(c.imageSide == nullptr
                             ? "Invalid component."
                             : "Retimer device images do not match the image "
                               "stored in the SMC's secure boot storage");
        wanted.push_back("ReadRetimerConfig failed");
    }
    EXPECT_EQ(lines, wanted);
    // The library opened exactly the channels of the asked retimers.
    EXPECT_EQ(checksPerRetimer(), checks);
}

// In RetimerOf0x20Differs the group is asked as 2, 4, 32, that is retimers 1, 2 and 5. Retimer 5
// differs, so 64 is missing from the list and retimer 6 must show no check.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceCheck,
    ::testing::Values(
        DeviceCheckCase{"AllEightMatch",
                        "Retimer",
                        0x600,
                        0,
                        0,
                        true,
                        {1, 2, 4, 8, 16, 32, 64, 128},
                        "A"},
        DeviceCheckCase{"FirstGroupMatches",
                        "Retimer_1",
                        0x601,
                        0,
                        0,
                        true,
                        {2, 4, 32, 64},
                        "A"},
        DeviceCheckCase{"RetimerOf0x20Differs",
                        "Retimer_1",
                        0x601,
                        0,
                        0x20,
                        false,
                        {2, 4, 32},
                        "A"},
        DeviceCheckCase{"SecondGroupFirstDiffers",
                        "Retimer_2",
                        0x602,
                        0,
                        0x01,
                        false,
                        {1},
                        "A"},
        DeviceCheckCase{"InactiveSideImage",
                        "Retimer_1",
                        0x601,
                        1,
                        0,
                        true,
                        {2, 4, 32, 64},
                        "B"},
        DeviceCheckCase{
            "UnknownName", "Retimer_3", 0x601, 0, 0, false, {}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RetimersHoldSideA, AFaultyRetimerIsAMismatch)
{
    // Retimer 3 is second in the order of group 0x99, after retimer 0, so the fault is met after
    // one good answer.
    ctl("retimer 3 fault nack");
    auto strategy = strategyOf(0x602);
    bool ok = true;
    const auto lines = consoleTexts(
        [&] { ok = ReadRetimerConfig(*strategy, 0, "Retimer_2"); });
    EXPECT_FALSE(ok);
    EXPECT_THAT(lines, Contains("ReadRetimerConfig failed"));
    // Retimer 0 matched and was counted. The request to retimer 3 failed before its image port
    // counted a check, and 4 and 7 were not asked because the loop had ended.
    EXPECT_EQ(checksPerRetimer(),
              (std::vector<unsigned>{1, 0, 0, 0, 0, 0, 0, 0}));
}

// The library's own answers for what it cannot or must not ask.
TEST_F(RetimersHoldSideA, LibraryRefusesWhatSelectsNoSingleRetimer)
{
    const std::string good = image("A", "retimer-1");
    // 0x02 selects retimer 1, which holds this image. 0x01 selects retimer 0 of the other group,
    // so the same file is a difference there and not an error.
    EXPECT_EQ(EnsureRetimerDevImage(0x02, good.c_str()), 0);
    EXPECT_EQ(EnsureRetimerDevImage(0x01, good.c_str()),
              HOPFORGE_IMAGE_DIFFERS);
    // The value has to be judged as a whole int with one of the low eight bits set. 0x100 is a
    // single bit but beyond the eight channels, and -128 has the low byte 0x80, so looking at that
    // byte alone would accept it.
    for (int value : {0, 0x03, 0x66, 0x100, -1, -128})
    {
        EXPECT_EQ(EnsureRetimerDevImage(value, good.c_str()),
                  HOPFORGE_BAD_SWITCH_VALUE)
            << value;
    }
    // An empty file, a missing file and a null path give the same code, and the trace at the end
    // shows that none of them opens a channel.
    writeFile("/run/empty.bin", "");
    EXPECT_EQ(EnsureRetimerDevImage(0x02, "/run/empty.bin"),
              HOPFORGE_BAD_IMAGE_FILE);
    EXPECT_EQ(EnsureRetimerDevImage(0x02, "/run/no-such.bin"),
              HOPFORGE_BAD_IMAGE_FILE);
    EXPECT_EQ(EnsureRetimerDevImage(0x02, nullptr), HOPFORGE_BAD_IMAGE_FILE);
    // An erased retimer still answers, so the result is a difference and the request does reach
    // the switch.
    ctl("retimer 1 erase");
    EXPECT_EQ(EnsureRetimerDevImage(0x02, good.c_str()),
              HOPFORGE_IMAGE_DIFFERS);
    // Only the three good requests reached the board: each one opened a
    // channel and closed it.
    EXPECT_EQ(ctl("trace 13 0x70"), "w 02; w 00; w 01; w 00; w 02; w 00");
}

// ---- Programming ---------------------------------------------------------

struct ProgrammingCase
{
    const char* name;
    uint32_t id;
    uint32_t side;
    // Bit mask of the retimers the script is to program, with bit n for retimer n. After a
    // successful run it also decides which retimers must hold an image.
    uint8_t mux;
    unsigned plan; // the script's exit status
    const char* imageSide;
    // The script's argument and the log line write the same mask differently: 0xFF is passed as
    // "0xFF" but logged as "0xff", hence two expected texts.
    const char* muxArgument;
    const char* muxLine;
};

class Programming :
    public RetimersHoldSideA,
    public ::testing::WithParamInterface<ProgrammingCase>
{};

TEST_P(Programming, RunsTheScriptOnceAndLogsItsOutcome)
{
    const ProgrammingCase& c = GetParam();
    // With all retimers empty, the size in their state shows afterwards which ones the script
    // wrote. Without this they would still hold the images from SetUp.
    for (unsigned n = 0; n < 8; ++n)
    {
        ctl("retimer " + std::to_string(n) + " erase");
    }
    ctl("script plan lanechip-burn-signed.sh " + std::to_string(c.plan));
    auto strategy = strategyOf(c.id);
    const std::string path =
        image(c.imageSide, RetimerNameFromComponentId(c.id));
    // Taken from the active header even when the inactive side is programmed: the
    // SecondGroupInactiveSide case expects side B's image path together with this version.
    const std::string version =
        "0x" + hex8(strategy->activeAhdr.currentSWVersion);
    const std::string eventArgs = "Retimer Secure," + path;
    // The journal keeps entries from earlier tests, and several cases may log the same arguments,
    // so the test counts before and after and looks at the difference.
    const size_t eventsBefore =
        testing_board::journal(
            {"REDFISH_MESSAGE_ID=Update.1.0.1.UpdateSuccessful",
             "REDFISH_MESSAGE_ARGS=" + eventArgs})
            .size();

    // The call's outcome is observed from outside, through the script's record, the console, the
    // journal and the retimers.
    const auto lines =
        consoleTexts([&] { UpdateRetimer(*strategy, c.side, c.mux); });

    EXPECT_EQ(ctl("script runs lanechip-burn-signed.sh"), "1");
    EXPECT_EQ(ctl("script args lanechip-burn-signed.sh 0"),
              path + " " + version + " " + c.muxArgument);
    EXPECT_THAT(lines, Contains("Programming Retimer with image file: " + path +
                                " and image version: " + version +
                                " mux_setting : " + c.muxLine));
    const size_t events =
        testing_board::journal(
            {"REDFISH_MESSAGE_ID=Update.1.0.1.UpdateSuccessful",
             "REDFISH_MESSAGE_ARGS=" + eventArgs})
            .size() -
        eventsBefore;
    // The logged code is the raw wait status, which carries the exit status in its second byte:
    // exit status 2 appears as 2 << 8 = 512.
    if (c.plan != 0)
    {
        EXPECT_THAT(lines,
                    Contains("Retimer update script failed with return code: " +
                             std::to_string(c.plan << 8)));
        EXPECT_EQ(events, 0U);
        // Retimer 1 belongs to mask 0x66 of the failing case, so it would hold an image if
        // anything had been programmed.
        EXPECT_THAT(retimerState(1), HasSubstr("size=0 "));
        return;
    }
    EXPECT_THAT(lines, Contains("Retimer update completed successfully."));
    EXPECT_EQ(events, 1U);
    // The programmed retimers now hold the image, the others nothing.
    const std::string name = c.id == 0x600   ? "Retimer"
                             : c.id == 0x601 ? "Retimer_1"
                                             : "Retimer_2";
    // Reads the devices back through the real check, so programming and checking must agree on the
    // side and on the group's retimers.
    EXPECT_TRUE(CheckRetimerDeviceImages(*strategy, c.side, name));
    for (unsigned n = 0; n < 8; ++n)
    {
        // For mask 0x66, retimers 1, 2, 5 and 6 must report 4096 bytes and the other four must
        // still be empty, which catches a script run that reaches beyond its group.
        EXPECT_THAT(retimerState(n),
                    HasSubstr(c.mux & (1U << n) ? "size=4096 " : "size=0 "))
            << n;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Programming,
    ::testing::Values(
        ProgrammingCase{"FirstGroup", 0x601, 0, 0x66, 0, "A", "0x66", "0x66"},
        ProgrammingCase{"AllEight", 0x600, 0, 0xFF, 0, "A", "0xFF", "0xff"},
        ProgrammingCase{"SecondGroupInactiveSide", 0x602, 1, 0x99, 0, "B",
                        "0x99", "0x99"},
        ProgrammingCase{"ScriptFails", 0x601, 0, 0x66, 2, "A", "0x66", "0x66"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RetimersHoldSideA, VersionTextIsTheActiveHeadersInEightDigits)
{
    auto strategy = strategyOf(0x601);
    // Guards the literal below: 258 is 0x102, padded to 00000102. If SetUp's version changes, the
    // test stops here and not at a confusing text mismatch.
    ASSERT_EQ(strategy->activeAhdr.currentSWVersion, 258U);
    consoleTexts([&] { UpdateRetimer(*strategy, 0, 0x66); });
    EXPECT_EQ(ctl("script args lanechip-burn-signed.sh 0"),
              image("A", "retimer-1") + " 0x00000102 0x66");
}

// ---- The manual update flag ----------------------------------------------

TEST(ManualRetimerFlag, OnlyAFirstLineOfExactlyOneEnables)
{
    fs::create_directories(packages);
    // The first line is compared as a whole. "1\nextra\n" enables because later lines do not
    // count, while a blank before or after the 1, a second digit or an empty first line leaves the
    // update disabled.
    const struct
    {
        const char* content; // nullptr: no file
        bool enabled;
    } cases[] = {{"1\n", true},    {"1", true},      {"1\nextra\n", true},
                 {" 1\n", false},  {"1 \n", false},  {"11\n", false},
                 {"one\n", false}, {"\n1\n", false}, {"", false},
                 {"0\n", false},   {nullptr, false}};
    for (const auto& c : cases)
    {
        // Removed before each case, so that the null case really meets a missing file and no
        // content carries over.
        fs::remove(manualRetimerFlagFile);
        if (c.content != nullptr)
        {
            writeFile(manualRetimerFlagFile, c.content);
        }
        bool enabled = !c.enabled;
        const auto lines =
            consoleTexts([&] { enabled = IsManualRetimerUpdateEnabled(); });
        EXPECT_EQ(enabled, c.enabled) << (c.content ? c.content : "(no file)");
        // An empty file and a missing one both read as disabled; the console tells them apart,
        // since the open error may appear only when there is no file.
        EXPECT_EQ(lines.size() == 2 &&
                      lines[0] ==
                          "Failed to open enable_manual_retimer_update file",
                  c.content == nullptr);
    }
}

TEST(ManualRetimerFlag, WritesOneOrZeroAndALineFeed)
{
    fs::create_directories(packages);
    fs::remove(manualRetimerFlagFile);
    SetManualRetimerUpdate(false);
    EXPECT_EQ(fileBytes(manualRetimerFlagFile), "0\n");
    SetManualRetimerUpdate(true);
    EXPECT_EQ(fileBytes(manualRetimerFlagFile), "1\n");
    EXPECT_TRUE(IsManualRetimerUpdateEnabled());

    // Takes away the folder the flag file lives in. The setter does not create it, so the open
    // fails, the failure is logged and no file appears.
    fs::remove_all(packages);
    const auto lines = consoleTexts([] { SetManualRetimerUpdate(true); });
    EXPECT_THAT(lines,
                Contains("Failed to open enable_manual_retimer_update file "
                         "for writing"));
    EXPECT_FALSE(fs::exists(manualRetimerFlagFile));
}

// ---- Manual packages -----------------------------------------------------

// Makes a tar archive of files (name -> content) in a staging folder,
// with extra tar arguments (-P, ...) and members named as given.
void makeArchive(const std::string& archive,
                 const std::vector<std::pair<std::string, std::string>>& files,
                 const std::vector<std::string>& members = {},
                 const std::vector<std::string>& extra = {})
{
    // The staging folder is emptied at the start of a call and left in place at the end. The link
    // cases below add to it after the call, and a further call would wipe what they added.
    const std::string staging = "/run/retimer-staging";
    fs::remove_all(staging);
    fs::create_directories(staging);
    std::vector<std::string> argv{"tar", "-cf", archive, "-C", staging};
    // The extra options go in front of the member names, so that -P already applies when tar
    // reaches a name it would otherwise strip of its leading "/" or "..".
    argv.insert(argv.end(), extra.begin(), extra.end());
    for (const auto& [name, content] : files)
    {
        writeFile(staging + "/" + name, content);
        // Given members replace the file names: the files are still written to staging, but the
        // archive holds just what members lists.
        if (members.empty())
        {
            argv.push_back(name);
        }
    }
    argv.insert(argv.end(), members.begin(), members.end());
    const auto run = common::process::run(argv);
    // A fatal assertion leaves this helper only; the calling test carries on and is still marked
    // as failed.
    ASSERT_TRUE(run.ok()) << run.output;
}

// "An operator's retimer folder with no package yet, side A holding the
// one-image pair only, side B the two-group images."
class PackageFolder : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Archives are found by searching this folder, so one left by an earlier test could be
        // picked instead of the test's own.
        fs::remove_all(packages);
        fs::create_directories(packages);
        generate("A", {});
        generate("B", {"--dual-retimer"});
    }

    // Returns the console lines and hands the import's result back through ok. Callers preset ok
    // to the opposite of what they expect.
    static std::vector<std::string> import(const std::string& name,
                                           uint8_t side, uint32_t id, bool& ok)
    {
        return consoleTexts(
            [&] { ok = CopyManualRetimerImage(name, side, id); });
    }
};

TEST_F(PackageFolder, GoodPackageLandsInTheTargetSide)
{
    // The archive is chosen by the component id in its file name, and its members by their
    // extension: new.ihx is stored as retimer-1.bin, while notes.bin is listed but not copied.
    makeArchive(packages + "/retimer_0x601_v2.tar", {{"new.ahdr", "HEADER"},
                                                     {"new.ihx", "IMAGE"},
                                                     {"notes.bin", "IGNORED"}});
    bool ok = false;
    const auto lines = import("retimer-1", 0, 0x601, ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(fileBytes(store + "/A/retimer-1.ahdr"), "HEADER");
    EXPECT_EQ(fileBytes(store + "/A/retimer-1.bin"), "IMAGE");
    const std::string folder = packages + "/retimer-1";
    // The members are unpacked into a folder named after the image, which must be gone once they
    // have been copied.
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(inOrder(
        lines,
        {"Initiating copy of retimer image for Component ID: 0x601",
         "Copied " + folder + "/new.ahdr to " + store + "/A/retimer-1.ahdr",
         "Copied " + folder + "/new.ihx to " + store + "/A/retimer-1.bin",
         "Manual extraction and copying of Retimer image succeeded for "
         "ComponentID: 0x601"}));
    EXPECT_THAT(lines,
                Contains("Identified file: \"" + folder + "/notes.bin\""));
    // The archive stays for the next import of the group.
    EXPECT_TRUE(fs::exists(packages + "/retimer_0x601_v2.tar"));
}

TEST_F(PackageFolder, FirstListedOfTwoMatchingArchivesIsUsed)
{
    makeArchive(packages + "/first_0x602.tar",
                {{"a.ahdr", "H1"}, {"a.ihx", "I1"}});
    makeArchive(packages + "/second_0x602.tar",
                {{"a.ahdr", "H2"}, {"a.ihx", "I2"}});
    // The order of a directory iterator is unspecified, so the expected archive cannot be written
    // down. The test walks the folder itself and expects the first match it meets there.
    std::string firstListed;
    for (const auto& entry : fs::directory_iterator(packages))
    {
        if (entry.path().filename().string().find("0x602") != std::string::npos)
        {
            firstListed = entry.path().filename().string();
            break;
        }
    }
    bool ok = false;
    import("retimer-2", 0, 0x602, ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(fileBytes(store + "/A/retimer-2.bin"),
              firstListed == "first_0x602.tar" ? "I1" : "I2");
}

TEST_F(PackageFolder, NoMatchingArchiveNamesNoPath)
{
    makeArchive(packages + "/retimer_0x601.tar",
                {{"a.ahdr", "H"}, {"a.ihx", "I"}});
    // Side B already has a second-group image from SetUp, so a failed import can be shown to leave
    // it unchanged.
    const std::string before = fileBytes(store + "/B/retimer-2.bin");
    bool ok = true;
    const auto lines = import("retimer-2", 1, 0x602, ok);
    EXPECT_FALSE(ok);
    // The 0x601 archive does not match id 0x602. With no archive found, the message ends after the
    // colon.
    EXPECT_THAT(lines, Contains("Failed to extract tar file : "));
    EXPECT_EQ(fileBytes(store + "/B/retimer-2.bin"), before);
}

TEST_F(PackageFolder, SideFlagOneSeedsSideAAndFillsSideB)
{
    makeArchive(packages + "/pkg_0x602.tar",
                {{"g.ahdr", "HEADER2"}, {"g.ihx", "IMAGE2"}});
    bool ok = false;
    import("retimer-2", 1, 0x602, ok);
    EXPECT_TRUE(ok);
    // Side A began without second-group files, so importing to side B first fills A's retimer-2
    // pair with copies of its one-image pair. The package's own contents go to B alone.
    EXPECT_EQ(fileBytes(store + "/A/retimer-2.bin"),
              fileBytes(store + "/A/retimer.bin"));
    EXPECT_EQ(fileBytes(store + "/A/retimer-2.ahdr"),
              fileBytes(store + "/A/retimer.ahdr"));
    EXPECT_EQ(fileBytes(store + "/B/retimer-2.bin"), "IMAGE2");
    EXPECT_EQ(fileBytes(store + "/B/retimer-2.ahdr"), "HEADER2");
}

// The header is copied before the image is looked for, and a missing .ihx does not undo that copy:
// the import reports failure with the new header in place and no retimer-1.bin beside it.
TEST_F(PackageFolder, PackageWithoutImageKeepsTheNewHeaderOnly)
{
    makeArchive(packages + "/pkg_0x601.tar", {{"g.ahdr", "H"}});
    const std::string before = fileBytes(store + "/A/retimer.bin");
    bool ok = true;
    const auto lines = import("retimer-1", 0, 0x601, ok);
    EXPECT_FALSE(ok);
    EXPECT_THAT(lines, Contains("Failed to copy .ihx file. "));
    EXPECT_EQ(fileBytes(store + "/A/retimer-1.ahdr"), "H");
    EXPECT_FALSE(fs::exists(store + "/A/retimer-1.bin"));
}

struct RefusedCase
{
    const char* name;
    // Builds the archive at the given path when the test runs, not when the case list is created,
    // because it needs files on disk and calls tar.
    std::function<void(const std::string& archive)> make;
    const char* outside; // a path the archive aims at
};

class RefusedPackage :
    public PackageFolder,
    public ::testing::WithParamInterface<RefusedCase>
{};

TEST_P(RefusedPackage, NothingIsExtracted)
{
    const RefusedCase& c = GetParam();
    const std::string archive = packages + "/bad_0x601.tar";
    c.make(archive);
    // Building the archive can leave a file at the outside path. Removing it afterwards means that
    // if it exists after the import, the extraction put it there.
    fs::remove(c.outside);
    bool ok = true;
    const auto lines = import("retimer-1", 0, 0x601, ok);
    EXPECT_FALSE(ok);
    EXPECT_THAT(lines, Contains("Failed to extract tar file : " + archive));
    EXPECT_FALSE(fs::exists(c.outside));
    // Not even the folder for unpacking may remain, and side A, which has no first-group files to
    // begin with, must not gain any.
    EXPECT_FALSE(fs::exists(packages + "/retimer-1"));
    EXPECT_FALSE(fs::exists(store + "/A/retimer-1.bin"));
    EXPECT_FALSE(fs::exists(store + "/A/retimer-1.ahdr"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedPackage,
    ::testing::Values(
        RefusedCase{"AbsoluteName",
                    [](const std::string& archive) {
                        // tar can archive only an existing file, so it is written first and
                        // deleted again once the archive holds it.
                        writeFile("/run/planted.ihx", "EVIL");
                        makeArchive(archive, {{"a.ahdr", "H"}},
                                    {"/run/planted.ihx"}, {"-P"});
                        fs::remove("/run/planted.ihx");
                    },
                    "/run/planted.ihx"},
        RefusedCase{"DotDotComponent",
                    [](const std::string& archive) {
                        // Seen from staging, "../retimer-staging/a.ihx" is the file itself, so tar
                        // can read it. Unpacked in the retimer-1 folder, the same name would land
                        // next to that folder, at the outside path below.
                        makeArchive(archive, {{"a.ahdr", "H"}, {"a.ihx", "I"}},
                                    {"../retimer-staging/a.ihx"}, {"-P"});
                    },
                    "/var/lib/bootwright/retimer_images/retimer-staging/a.ihx"},
        RefusedCase{"SymbolicLink",
                    [](const std::string& archive) {
                        fs::create_directories("/run/retimer-staging");
                        makeArchive(archive, {{"a.ahdr", "H"}});
                        const std::string staging = "/run/retimer-staging";
                        // The link is made after makeArchive, which empties staging, and is then
                        // appended with -r. tar stores the link itself, so its target does not
                        // have to exist.
                        fs::create_symlink("/run/linked-target",
                                           staging + "/a.ihx");
                        const auto run = common::process::run(
                            {"tar", "-rf", archive, "-C", staging, "a.ihx"});
                        ASSERT_TRUE(run.ok()) << run.output;
                    },
                    "/run/linked-target"},
        RefusedCase{"HardLink",
                    [](const std::string& archive) {
                        makeArchive(archive, {{"a.ahdr", "H"}});
                        const std::string staging = "/run/retimer-staging";
                        // Both names must go into one tar run: tar stores the first as a file and
                        // the second as a link to it. The run replaces the archive made above,
                        // whose call served to set up staging.
                        fs::create_hard_link(staging + "/a.ahdr",
                                             staging + "/a.ihx");
                        const auto run =
                            common::process::run({"tar", "-cf", archive, "-C",
                                                  staging, "a.ahdr", "a.ihx"});
                        ASSERT_TRUE(run.ok()) << run.output;
                    },
                    "/run/no-such-outside-path"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The member check alone ----------------------------------------------

TEST(TarListing, AcceptsOnlyRelativeFilesAndFolders)
{
    // A line starts with the member's type: "-" and "d" pass, while links, devices and pipes do
    // not. The name follows the time and may contain blanks. ".." is refused only as a whole path
    // component, so "a..b/..c" passes and "sub/.." does not. An empty listing passes, but a blank
    // line or a missing name is refused.
    const struct
    {
        const char* listing;
        bool safe;
    } cases[] = {
        {"", true},
        {"-rw-r--r-- 0/0 6 2026-12-15 18:00 a.ahdr\n", true},
        {"-rw-r--r-- 0/0 6 2026-12-15 18:00 ./a.ahdr\n"
         "drwxr-xr-x 0/0 0 2026-12-15 18:00 sub/\n",
         true},
        {"-rw-r--r-- 0/0 6 2026-12-15 18:00  name with blanks\n", true},
        {"-rw-r--r-- 0/0 6 2026-12-15 18:00 a..b/..c\n", true},
        {"-rw-r--r-- 0/0 6 2026-12-15 18:00 /etc/passwd\n", false},
        {"-rw-r--r-- 0/0 6 2026-12-15 18:00 ../x\n", false},
        {"-rw-r--r-- 0/0 6 2026-12-15 18:00 a/../../x\n", false},
        {"-rw-r--r-- 0/0 6 2026-12-15 18:00 sub/..\n", false},
        {"drwxr-xr-x 0/0 0 2026-12-15 18:00 ..\n", false},
        {"lrwxrwxrwx 0/0 0 2026-12-15 18:00 a.ihx -> /etc/shadow\n", false},
        {"hrw-r--r-- 0/0 0 2026-12-15 18:00 b link to a\n", false},
        {"crw-r--r-- 0/0 1,3 2026-12-15 18:00 null\n", false},
        {"prw-r--r-- 0/0 0 2026-12-15 18:00 fifo\n", false},
        {"-rw-r--r-- 0/0 6 2026-12-15 18:00\n", false},
        {"-rw-r--r-- 0/0 6 2026-12-15 18:00 \n", false},
        {"tar: something went wrong\n", false},
        {"-rw-r--r-- 0/0 6 2026-12-15 18:00 a\n\n", false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(TarListingIsSafe(c.listing), c.safe) << c.listing;
    }
}

// The listing the check reads is the one the system's tar prints.
TEST(TarListing, SystemTarListsMembersAsTheCheckExpects)
{
    const std::string archive = "/run/listing.tar";
    makeArchive(archive, {{"x.ahdr", "H"}, {"x y.ihx", "I"}});
    const auto run = common::process::run(TarListingCommand(archive));
    ASSERT_TRUE(run.ok()) << run.output;
    EXPECT_TRUE(TarListingIsSafe(run.output)) << run.output;
    // The name with a blank must appear unquoted and run to the end of its line, as the
    // handwritten listings above assume.
    EXPECT_THAT(run.output, HasSubstr(" x y.ihx\n"));
}

} // namespace
