// The bring-up of the components the bundle check covers, on the simulated
// board with busdock, the eROT model, fusewarden, the device models and the
// programming script stand-ins.  Each case runs one operation in a driver
// program (its own process, as the boot would run it) and reads its console,
// its journal entries, the eROT's persist record and the board afterwards.
// A case that halts is observed from outside: D-Bus Status, the journal and
// the boot semaphore.

#include "board_test.hpp"
#include "erot_endpoint.hpp"
#include "imagestore/image_hash.hpp"
#include "imagestore/image_store.hpp"
#include "process.hpp"
#include "secureboot/retimer_device.hpp"
#include "standby_board.hpp"
#include "ubb_spi_board.hpp"
#include "vr/vr_inventory.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;
using erot_endpoint::erot;
using erot_endpoint::erotState;
using standby_board::bootwrightProperty;
using standby_board::consoleTextsOf;
using standby_board::ctl;
using standby_board::inOrder;
using standby_board::quoted;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_board::Daemon;

// Used by the initialisers of the case tables further down. Objects in one source file are
// initialised in order of definition, so this has to stay above retimerCases and the others.
const std::string store = imageStoreRoot;
// drive() searches the raw output for this text to recognise a boot that stopped. It is also the
// console text of a flow that halts after its tasks.
constexpr const char* halted = "*** Leave Boot Critical Section. ***";
// The driver's end mark. A run whose output holds it came back from its operation, whatever result
// that operation had.
constexpr const char* done = "DRIVER DONE";
// I2C bus of each OAM's RM device, indexed by OAM number. A table is needed because OAM 7 breaks
// the run: OAM 0 is on bus 5 and OAM 6 on bus 11, but OAM 7 is on bus 0.
constexpr unsigned oamBus[8] = {5, 6, 7, 8, 9, 10, 11, 0};

// A journal entry reduced to what the cases compare. The recovery table uses the same type for the
// entries it expects.
struct Event
{
    std::string id;   // without libzalvolib's "OpenBMC.0.2.0."
    std::string args; // the first message argument
    std::string text; // the message without its prefix
};

// Cuts through the first "] " and leaves any later one in the message. A line without that mark
// comes back whole, so an unprefixed message still compares equal.
std::string withoutPrefix(const std::string& line)
{
    const auto at = line.find("] ");
    return at == std::string::npos ? line : line.substr(at + 2);
}

// Selects by process id, so entries of busdock, fusewarden or an earlier driver run don't mix in.
// The journal's order is kept.
std::vector<Event> eventsOf(int pid)
{
    std::vector<Event> events;
    for (const auto& e :
         testing_board::journal({"_PID=" + std::to_string(pid)}))
    {
        // A missing field reads as an empty string, the same as an empty one. Plain log lines
        // carry no message id and are dropped here, so the counts below see Redfish events alone.
        std::string id = e.value("REDFISH_MESSAGE_ID", "");
        if (id.empty())
        {
            continue;
        }
        // Other registries keep their full name and version. That is why the cases write
        // "SecureFWVerifySuccess" without a prefix but "ResourceEvent.1.2.1.ResourcePoweredOn"
        // with one.
        const std::string openbmc = "OpenBMC.0.2.0.";
        if (id.starts_with(openbmc))
        {
            id = id.substr(openbmc.size());
        }
        events.push_back({id, e.value("REDFISH_MESSAGE_ARGS", ""),
                          withoutPrefix(e.value("MESSAGE", ""))});
    }
    return events;
}

// The record comes back as one hex string, two digits a byte, so byte k starts at character 2 * k.
// The flags byte 0 is characters 0 and 1, and the failover byte 10 is characters 20 and 21.
std::string persist()
{
    return nlohmann::json::parse(erot("state"))
        .at("persist")
        .get<std::string>();
}

// Bytes 0..15 = 00 01 .. 0f with byte 10 replaced: the others must come
// back unchanged.
std::string persistWithByte10(unsigned value)
{
    // With value 0x0E the result is "000102030405060708090e0b0c0d0e0f". Each byte holds its own
    // index, so a write to the wrong place shows up in the comparison.
    std::string bytes;
    for (unsigned i = 0; i < 16; ++i)
    {
        // Two hex digits and the terminator. The value has to fit a byte, since snprintf would cut
        // a third digit off.
        char b[3];
        std::snprintf(b, sizeof b, "%02x", i == 10 ? value : i);
        bytes += b;
    }
    return bytes;
}

// Replaces the whole record, not just byte 10. Byte 0 goes back to 00, so a finished mark set
// earlier is lost; a case that needs both has to write the full record itself.
void setPersistByte10(unsigned value)
{
    erot("state set persist \"" + persistWithByte10(value) + "\"");
}

// One run of the driver, kept alive (its D-Bus service serving) until the
// object goes.
struct DriverRun
{
    // Owns the process. Properties read through bootwrightProperty after drive() are served by
    // this driver, so the DriverRun has to outlive those checks.
    std::unique_ptr<Daemon> driver;
    // Raw text, as it stood when drive() saw the end. The "TIME", "CODE", "SIDE" and "RECOVERED"
    // lines are looked up here, and so are positions that tell which of two texts came first.
    std::string output;
    // The console texts taken out of output. lines() compares them whole, and inOrder() checks
    // their sequence.
    std::vector<std::string> console;
    std::vector<Event> events;
    // For a run that leaves the boot critical section itself, this means the end mark is missing;
    // for the others, that the halt text was printed. drive() decides which applies.
    bool halted = false;

    // Ignores the text, so it catches repeated entries whose wording differs. An entry without an
    // argument has empty args and is counted by passing "".
    size_t count(const std::string& id, const std::string& args) const
    {
        size_t n = 0;
        for (const auto& e : events)
        {
            // The comparison is a bool, which adds 1 for a match and 0 otherwise.
            n += e.id == id && e.args == args;
        }
        return n;
    }
    // Compares all three parts exactly and stops at the first match, so it says nothing about
    // duplicates. Where a repeat would be wrong, the cases use count() as well.
    bool has(const std::string& id, const std::string& args,
             const std::string& text) const
    {
        for (const auto& e : events)
        {
            if (e.id == id && e.args == args && e.text == text)
            {
                return true;
            }
        }
        return false;
    }
    // Needs the whole console line to be equal. A line with a changing tail, such as a boot time,
    // has to be looked for in output instead.
    size_t lines(const std::string& text) const
    {
        size_t n = 0;
        for (const auto& l : console)
        {
            n += l == text;
        }
        return n;
    }
    // Substring search over the raw output. Mostly useful for absence, where a fragment such as
    // "VR - " rules out a whole family of lines.
    bool printed(const std::string& text) const
    {
        return output.find(text) != std::string::npos;
    }
    // "RESULT true", "CODE 5", "TIME RM ..." lines of the driver.
    std::map<std::string, double> times() const
    {
        // A component appears here once its time line was printed, so count(name) is 1 for a
        // completed bring-up and 0 for a failed or skipped one. A repeated line overwrites the
        // earlier value and doesn't raise the count.
        std::map<std::string, double> t;
        std::istringstream in(output);
        std::string line;
        while (std::getline(in, line))
        {
            if (line.starts_with("TIME "))
            {
                // For "TIME RM 1.5" the last blank is at index 7. The name is the two characters
                // from index 5, "RM", and the rest " 1.5" goes to stod, which skips the leading
                // blank. Searching from the end lets a name contain blanks.
                const auto blank = line.rfind(' ');
                t[line.substr(5, blank - 5)] = std::stod(line.substr(blank));
            }
        }
        return t;
    }
};

// The driver of this build, or the one UBB_BRINGUP_DRIVER names (the
// ThreadSanitizer build's, which runs the task scenarios).
std::string driverPath()
{
    // An empty variable counts as unset; otherwise an empty path would be started as the driver.
    const char* other = std::getenv("UBB_BRINGUP_DRIVER");
    return other != nullptr && *other != '\0'
               ? std::string(other)
               : testing_board::buildPath(
                     "bootwright/test/bootwright_bringup_driver");
}

// leavesSection: the operation itself posts the boot semaphore (the
// copy), so only its end or a halted status tells that it is over.
DriverRun drive(const std::vector<std::string>& args,
                bool leavesSection = false)
{
    // "--linger" goes first and the case's own options and command follow. Callers must therefore
    // put their options ahead of the command word in args.
    std::vector<std::string> argv{driverPath(), "--linger"};
    argv.insert(argv.end(), args.begin(), args.end());
    DriverRun run;
    run.driver = std::make_unique<Daemon>(argv);
    // Polls until one of four things is seen: the end mark, the halt text, ManualRecovery on
    // D-Bus, or the process gone. The halt text doesn't count for a run that leaves the section
    // itself, and there the D-Bus status is asked instead. Watching for an exit keeps a crashed
    // driver from using up all 300 seconds.
    const bool ended = standby_board::waitFor(
        [&] {
            const std::string out = run.driver->output();
            return out.find(done) != std::string::npos ||
                   (!leavesSection && out.find(halted) != std::string::npos) ||
                   (leavesSection &&
                    bootwrightProperty("SecureBoot_Status", "Status") ==
                        quoted("ManualRecovery")) ||
                   !run.driver->running();
        },
        std::chrono::seconds(300));
    // EXPECT, because GoogleTest's ASSERT macros return without a value and can't be used in a
    // function that returns a DriverRun. After a timeout the caller still gets what was printed so
    // far.
    EXPECT_TRUE(ended) << run.driver->output();
    run.output = run.driver->output();
    // Placed here so that every case checks it. A data race report from the ThreadSanitizer driver
    // fails the case even if all its results are right.
    EXPECT_THAT(run.output, Not(HasSubstr("Sanitizer")))
        << "a sanitizer report";
    run.halted = leavesSection ? run.output.find(done) == std::string::npos
                               : run.output.find(halted) != std::string::npos;
    // The process is still alive after a halt, so its state can be read from outside. The status
    // is polled because it may follow the printed line, and the semaphore must have been posted to
    // 1.
    if (run.halted)
    {
        EXPECT_TRUE(standby_board::waitFor([] {
            return bootwrightProperty("SecureBoot_Status", "Status") ==
                   quoted("ManualRecovery");
        })) << run.output;
        EXPECT_EQ(standby_board::bootSemaphoreValue(), 1);
    }
    // Output, console and journal are taken after the end or halt was seen. Reading them earlier
    // could miss the last entries.
    run.console = consoleTextsOf(run.output);
    run.events = eventsOf(run.driver->pid());
    return run;
}

// "Both store sides as the board started, every device holding side A's
// images, busdock and fusewarden serving, the eROT factory-fresh with a
// persist record 00 01 .. 0f whose failover byte is 0x0f."
class MatchingBoard : public ::testing::Test
{
  protected:
    // GoogleTest calls this once for each suite, including the parameterised ones derived from
    // this fixture, so the daemons are shared by the cases of a suite. busdock has to come first
    // because fusewarden takes its name on the bus. The raw pointers own the objects until
    // TearDownTestSuite.
    static void SetUpTestSuite()
    {
        busdock = new erot_endpoint::Busdock;
        fusewarden = standby_board::startOwner(
                         {testing_board::buildPath("fusewarden/fusewarden")},
                         "xyz.openbmc_project.rm")
                         .release();
    }
    static void TearDownTestSuite()
    {
        // Reverse order of the start, so fusewarden doesn't lose its bus while it still runs.
        delete fusewarden;
        delete busdock;
    }

    // Gives each case the same start whatever the last one left behind. The order matters: the
    // board and the eROT are reset before anything is put on them, and the store sides are
    // generated before their files are loaded into the devices.
    void SetUp() override
    {
        standby_board::coldBoard();
        erot_endpoint::factoryErot();
        // Four failover bits, all set. A successful bring-up clears its own: bit 0 for UBB_FPGA,
        // bit 1 for any retimer, bit 2 for RM and bit 3 for IFWI. Starting from 0x0F makes each
        // clear visible, e.g. 0x07 after IFWI alone. It has to follow the factory reset of the
        // eROT.
        setPersistByte10(0x0F);
        ubb_spi_board::generate("A");
        ubb_spi_board::generate("B");
        ubb_spi_board::idlePath();
        // Each FPGA flash gets the image of its own store side, so both the active and the
        // inactive read-back match their headers.
        ctl("spi load fpga-a " + store + "/ubb-fpga-A.flash");
        ctl("spi load fpga-b " + store + "/ubb-fpga-B.flash");
        // All eight OAMs are plugged and hold side A's IFWI, retimer and RM images. No device
        // needs programming unless a case changes one.
        for (unsigned n = 0; n < 8; ++n)
        {
            ctl("oam plug " + std::to_string(n));
            ctl("spi load ifwi-" + std::to_string(n) + " " + store +
                "/A/ifwi.bin");
            ctl("retimer " + std::to_string(n) + " load " + store +
                "/A/retimer.bin");
            ctl("rm load " + std::to_string(oamBus[n]) + " 0x56 " + store +
                "/A/rm.bin");
        }
        // Files outside the store choose the path bootwright takes and survive a case, so they are
        // removed here. Removing a file that doesn't exist is no error for fs::remove.
        fs::remove(manualRetimerFlagFile);
        // No VR switch file: the VR step skips the regulator update.
        fs::remove("/var/lib/bootwright/enable_railflash");
        fs::remove("/var/lib/bootwright/force_bundleupdate");
    }

    // Shared by all suites derived from this fixture. Each suite's set-up stores new objects here,
    // which works because the suites run one after the other in this process.
    static inline erot_endpoint::Busdock* busdock = nullptr;
    static inline Daemon* fusewarden = nullptr;
};

// ---- UBB FPGA ---------------------------------------------------------------

TEST_F(MatchingBoard, UbbFpgaIsVerifiedConfiguredAndPublished)
{
    // Component 0x400 is UBB_FPGA. The driver is asked for the standby part first and then for
    // this component's boot.
    const DriverRun run = drive({"--standby", "boot", "0x400"});
    ASSERT_FALSE(run.halted) << run.output;
    EXPECT_TRUE(inOrder(
        run.console, {"Secure Verifying UBB_FPGA",
                      "*** Do Post Update UBB FPGA ***", "PowerOnUBBFPGA start",
                      "PowerOnUBBFPGA finish", "Cache UBB_FPGA Activate AHDR"}))
        << run.output;
    EXPECT_TRUE(run.has("Update.1.0.1.VerifyingAtComponent", "UBB_FPGA,ERoT",
                        "ERoT Starts verifying the UBB-FPGA image."));
    EXPECT_TRUE(run.has("SecureFWVerifySuccess", "UBB_FPGA",
                        "Verify UBB_FPGA active device successfully."));
    EXPECT_TRUE(run.has("ResourceEvent.1.2.1.ResourcePoweredOn", "UBB_FPGA",
                        "The secure boot of the component UBB_FPGA is "
                        "completed."));
    // The FPGA was configured from its flash: PROG_B answered.
    EXPECT_EQ(standby_board::line("TULKA_DBREQ_L"), 1);
    EXPECT_THAT(run.console, Contains("rt rail is on"));
    // 0x0F with bit 0 cleared. The other three bits belong to components this run didn't touch.
    EXPECT_EQ(persist(), persistWithByte10(0x0E));
    EXPECT_EQ(bootwrightProperty("SecureImageInfo.UBB_FPGA", "Version"),
              quoted("0x01000400"))
        << "the version of the generated header";
    EXPECT_THAT(run.output,
                HasSubstr("*** The component - UBB_FPGA boot up took "));
    // The time line shows that the component counted as booted; failed ones have none.
    EXPECT_EQ(run.times().count("UBB_FPGA"), 1U) << run.output;
    EXPECT_FALSE(run.printed("is unreachable in Dbus interface")) << run.output;
}

TEST_F(MatchingBoard, StagedUbbFpgaImageIsProgrammedAndRemoved)
{
    // Generating side A again with this option adds ubb-fpga.bin, the image to be programmed
    // before the FPGA is verified.
    ubb_spi_board::generate("A", {"--stage-ubb-fpga"});
    const DriverRun run = drive({"--standby", "boot", "0x400"});
    ASSERT_FALSE(run.halted) << run.output;
    EXPECT_EQ(ctl("script runs gatearray-burn.sh"), "1");
    // The staged file must be used up by the programming, or the next boot would find it again.
    EXPECT_FALSE(fs::exists(store + "/A/ubb-fpga.bin"));
    EXPECT_TRUE(run.has("SecureFWVerifySuccess", "UBB_FPGA",
                        "Verify UBB_FPGA active device successfully."));
}

// One way for the staged programming to fail. The flag decides whether an ActivateFailed entry is
// expected besides the self-test failure.
struct UbbHalt
{
    const char* name;
    bool updateOnReboot;
};

class UbbFpgaStagedImageFails :
    public MatchingBoard,
    public ::testing::WithParamInterface<UbbHalt>
{};

TEST_P(UbbFpgaStagedImageFails, HaltsTheBoot)
{
    ubb_spi_board::generate("A", {"--stage-ubb-fpga"});
    // The plan lists the exit status of each run in turn, so the first run of the programming
    // script fails here.
    ctl("script plan gatearray-burn.sh 1");
    std::vector<std::string> args{"--standby", "boot", "0x400"};
    if (GetParam().updateOnReboot)
    {
        // Inserted at the front because the driver takes its options before the command word.
        args.insert(args.begin(), "--update-on-reboot");
    }
    const DriverRun run = drive(args);
    EXPECT_TRUE(run.halted) << run.output;
    // Exactly one line: a failed staged programming isn't tried again, unlike the device checks
    // further down.
    EXPECT_EQ(run.lines("UBB_FPGA Do post update UBBFPGA failed!!!"), 1U);
    const std::string text = "The UBB_FPGA can't be powered on because of "
                             "image has been tampered with.";
    // Comparing has() with the flag checks both directions: the entry must be there with
    // update-on-reboot and must be missing without it.
    EXPECT_EQ(run.has("Update.1.0.1.ActivateFailed",
                      "/tmp/secure-boot/A/ubb-fpga.bin,UBB_FPGA", text),
              GetParam().updateOnReboot);
    EXPECT_TRUE(run.has("ResourceEvent.1.2.1.ResourceSelfTestFailed",
                        "UBB_FPGA secure boot failure", text));
    // A component that didn't come up keeps its failover bit, so the record is unchanged.
    EXPECT_EQ(persist(), persistWithByte10(0x0F));
}

INSTANTIATE_TEST_SUITE_P(Table, UbbFpgaStagedImageFails,
                         ::testing::Values(UbbHalt{"UpdateOnRebootClear",
                                                   false},
                                           UbbHalt{"UpdateOnRebootSet", true}),
                         [](const auto& info) { return info.param.name; });

// Component 0x100, ROT, has no strategy object. The boot step skips it without failing: it is
// timed, but it gets no ResourcePoweredOn entry and clears no failover bit.
TEST_F(MatchingBoard, ComponentWithoutImageStrategyCountsAsDone)
{
    const DriverRun run = drive({"boot", "0x100"});
    ASSERT_FALSE(run.halted) << run.output;
    EXPECT_TRUE(inOrder(run.console,
                        {"Secure Verifying ROT",
                         "Fetch nullptr, no do the secure boot up process."}))
        << run.output;
    EXPECT_EQ(run.times().count("ROT"), 1U);
    EXPECT_EQ(run.count("ResourceEvent.1.2.1.ResourcePoweredOn", "ROT"), 0U);
    EXPECT_EQ(persist(), persistWithByte10(0x0F));
}

// ---- Retimers ---------------------------------------------------------------

void loadRetimers(const std::string& image, unsigned mask)
{
    // Bit n of the mask stands for retimer n. 0x66 selects 1, 2, 5 and 6, and 0x99 selects 0, 3, 4
    // and 7.
    for (unsigned n = 0; n < 8; ++n)
    {
        if (mask & (1U << n))
        {
            ctl("retimer " + std::to_string(n) + " load " + image);
        }
    }
}

// Side A with the two-group images, its retimers holding them; with
// single, side A keeps the one-image pair too.
void dualStore(bool single)
{
    // Brings the store and the devices to the same two-group state, so a case that adds nothing
    // needs no programming. The SetUp of the fixture loaded the one-image file, which has to be
    // replaced on all eight retimers.
    ubb_spi_board::generate("A", {"--dual-retimer"});
    if (single)
    {
        // The one-image pair is taken from a scratch side and copied over. Generating it straight
        // into A would rebuild that side without the two-group option.
        ubb_spi_board::generate("one", {});
        for (const char* file : {"retimer.bin", "retimer.ahdr"})
        {
            // copy_file reports an error for an existing target unless it is told to overwrite.
            fs::copy_file(store + "/one/" + file, store + "/A/" + file,
                          fs::copy_options::overwrite_existing);
        }
        fs::remove_all(store + "/one");
    }
    // The two masks don't overlap and together make 0xFF, so each retimer gets exactly one of the
    // two images.
    loadRetimers(store + "/A/retimer-1.bin", 0x66);
    loadRetimers(store + "/A/retimer-2.bin", 0x99);
}

// A manual package of Retimer_2 whose header and image come from the
// stores in folders ahdrFrom and binFrom.
void retimer2Package(const std::string& ahdrFrom, const std::string& binFrom)
{
    // Emptied first because the copies below fail on files that are already there. Taking header
    // and image from different folders gives a package whose header doesn't match its image.
    const std::string staging = "/run/retimer-staging";
    fs::remove_all(staging);
    fs::create_directories(staging);
    fs::copy_file(ahdrFrom + "/retimer-2.ahdr", staging + "/new.ahdr");
    fs::copy_file(binFrom + "/retimer-2.bin", staging + "/new.ihx");
    fs::create_directories(retimerImagesFolder);
    // -C makes the two names sit at the top of the archive without a folder. The package's file
    // name carries the component id 0x602.
    const auto run = common::process::run(
        {"tar", "-cf", std::string(retimerImagesFolder) + "/pkg_0x602.tar",
         "-C", staging, "new.ahdr", "new.ihx"});
    // A failed ASSERT leaves this helper but not the caller's set-up, which goes on; the test is
    // still marked as failed.
    ASSERT_TRUE(run.ok()) << run.output;
}

// Returns "absent" for no file, otherwise its first line. getline also fails on an empty file, and
// the exists() check then gives "" so that it can be told apart from a missing one.
std::string flagFile()
{
    std::ifstream in(manualRetimerFlagFile);
    std::string text;
    std::getline(in, text);
    return in ? text : (fs::exists(manualRetimerFlagFile) ? text : "absent");
}

// One row of the retimer table. setUp changes the board that SetUp left, and the remaining fields
// are what the console, the flag file and the programming script must show afterwards.
struct RetimerCase
{
    const char* name;
    std::function<void()> setUp;
    std::vector<std::string> booted; // "Secure Verifying" of each, in order
    std::vector<std::string> lines;  // further console lines, in order
    unsigned singleLines;            // "Detected Single Retimer Config"
    bool halts;
    // Compared with flagFile(): "absent", or the content "0" or "1".
    std::string flagAfter;
    unsigned programmed; // script runs
    // The mux mask expected among the arguments of the script's first run, which is the last one
    // too since no row programs more than once. Empty means that the arguments aren't looked at.
    std::string lastMux;
};

class RetimerPhase :
    public MatchingBoard,
    public ::testing::WithParamInterface<RetimerCase>
{
  protected:
    // The base set-up has to run first. The package folder lies outside the store, so a tar file
    // from an earlier case would otherwise be picked up.
    void SetUp() override
    {
        MatchingBoard::SetUp();
        fs::remove_all(retimerImagesFolder);
        fs::create_directories(retimerImagesFolder);
    }
};

// Has to be defined above the table, whose initialiser appends the component ids to it.
const std::string presence = "Verifying presence of Retimer image in SMC "
                             "storage area for ComponentID: ";

// In a one-image store the single-configuration line appears twice and one component named Retimer
// boots. In a two-group store that line is missing, Retimer is skipped, and Retimer_1 and
// Retimer_2 boot instead.
const RetimerCase retimerCases[] = {
    {"SingleConfigFlagClear",
     [] {},
     {"Secure Verifying Retimer"},
     {},
     2,
     false,
     "absent",
     0,
     ""},
    {"SingleConfigFlagSetTakesTheDualPath",
     [] {
         // The store holds both kinds of image, so the flag alone decides. With it set the dual
         // path is taken, the one-image pair is deleted, and the flag stays "1".
         dualStore(true);
         SetManualRetimerUpdate(true);
     },
     {"Secure Verifying Retimer_1", "Secure Verifying Retimer_2"},
     {"Detected First update with Dual Retimer SMC. Skip BootUp Flow for "
      "ComponentID : 0x600, ComponentName : Retimer",
      presence + "0x601", presence + "0x602"},
     0,
     false,
     "1",
     0,
     ""},
    {"DualConfigWithBothImages",
     [] { dualStore(false); },
     {"Secure Verifying Retimer_1", "Secure Verifying Retimer_2"},
     {"Detected Dual Retimer Config. Skip BootUp Flow for ComponentID : "
      "0x600, ComponentName : Retimer",
      "Retimer image present for ComponentID : 0x601, ComponentName : "
      "Retimer_1",
      "Retimer image present for ComponentID : 0x602, ComponentName : "
      "Retimer_2"},
     0,
     false,
     "absent",
     0,
     ""},
    {"MissingImageFromAGoodPackage",
     [] {
         // Header and image come from the same side here, so the package verifies. Once imported
         // it is programmed to group 0x99 in one script run, and the flag changes from "1" to "0".
         dualStore(false);
         ubb_spi_board::generate("pkg", {"--dual-retimer"});
         retimer2Package(store + "/pkg", store + "/pkg");
         fs::remove_all(store + "/pkg");
         // Removing the header alone is enough for the image to count as not found; the .bin file
         // stays.
         fs::remove(store + "/A/retimer-2.ahdr");
         SetManualRetimerUpdate(true);
     },
     {"Secure Verifying Retimer_1", "Secure Verifying Retimer_2"},
     {"Retimer image not found for ComponentID: 0x602, ComponentName: "
      "Retimer_2",
      "Proceeding with manual image extraction and copy",
      "Manual extraction and copying of Retimer image succeeded for "
      "ComponentID: 0x602"},
     0,
     false,
     "0",
     1,
     "0x99"},
    // The package is not programmed; the boot step recovers the group from
    // side B, which the import seeded with B's one-image pair.
    {"RejectedPackageGivesWayToTheSeededBackup",
     [] {
         // The second side is generated with another seed, so its image has different bytes.
         // Packing it with the first side's header makes the verification fail.
         dualStore(false);
         ubb_spi_board::generate("pkg", {"--dual-retimer"});
         ubb_spi_board::generate("other", {"--dual-retimer", "--seed", "7"});
         retimer2Package(store + "/pkg", store + "/other");
         fs::remove_all(store + "/pkg");
         fs::remove_all(store + "/other");
         fs::remove(store + "/A/retimer-2.ahdr");
         SetManualRetimerUpdate(true);
     },
     {"Secure Verifying Retimer_1", "Secure Verifying Retimer_2"},
     {"Verify failed!!", "Secure Verifying Retimer_2", "Verify failed!!",
      "Process inactive_AHDR: [" + store + "/B/retimer-2.ahdr]",
      "Retimer BKC VERSION = 0xffffffff",
      "Retimer update completed successfully."},
     0,
     false,
     "1",
     1,
     "0x99"},
    {"NoImageAndNoPackageLeavesTheRetimer",
     [] {
         // No flag and no package here. Retimer_2 is left out without a halt, and the failover bit
         // is still cleared because Retimer_1 came up.
         dualStore(false);
         fs::remove(store + "/A/retimer-2.ahdr");
     },
     {"Secure Verifying Retimer_1"},
     {"Retimer image not found for ComponentID: 0x602, ComponentName: "
      "Retimer_2",
      "Proceeding with manual image extraction and copy"},
     0,
     false,
     "absent",
     0,
     ""},
};

TEST_P(RetimerPhase, BootsTheConfigurationTheStoreHolds)
{
    const RetimerCase& c = GetParam();
    c.setUp();
    const DriverRun run = drive({"retimers"});
    EXPECT_EQ(run.halted, c.halts) << run.output;
    // The "Secure Verifying" lines are collected and compared as a complete list. inOrder() allows
    // other lines in between, so it wouldn't notice a component that was booted in addition.
    std::vector<std::string> verifying;
    for (const auto& l : run.console)
    {
        if (l.starts_with("Secure Verifying "))
        {
            verifying.push_back(l);
        }
    }
    EXPECT_EQ(verifying, c.booted) << run.output;
    EXPECT_TRUE(inOrder(run.console, c.lines)) << run.output;
    size_t single = 0;
    for (const auto& l : run.console)
    {
        single += l.starts_with("Detected Single Retimer Config");
    }
    // Counted by its beginning, because the line goes on after these words.
    EXPECT_EQ(single, c.singleLines);
    EXPECT_EQ(flagFile(), c.flagAfter);
    EXPECT_EQ(ctl("script runs lanechip-burn-signed.sh"),
              std::to_string(c.programmed));
    if (!c.lastMux.empty())
    {
        // The leading blank makes the mask match from the start of an argument.
        EXPECT_THAT(ctl("script args lanechip-burn-signed.sh 0"),
                    HasSubstr(" " + c.lastMux));
    }
    // The checks below hold for a completed run; a halted one has no times to compare.
    if (c.halts)
    {
        return;
    }
    // Bit 1 for any retimer, never bit 0.
    EXPECT_EQ(persist(), persistWithByte10(0x0D));
    const auto times = run.times();
    for (const auto& b : c.booted)
    {
        // "Secure Verifying " is 17 characters long, so "Secure Verifying Retimer_1" leaves
        // "Retimer_1", the name in the time line.
        EXPECT_EQ(times.count(b.substr(17)), 1U) << b;
    }
    // Converted to std::string because comparing two char pointers would compare addresses.
    if (std::string(c.name) == "SingleConfigFlagSetTakesTheDualPath")
    {
        EXPECT_FALSE(fs::exists(store + "/A/retimer.bin"));
        EXPECT_FALSE(fs::exists(store + "/A/retimer.ahdr"));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RetimerPhase, ::testing::ValuesIn(retimerCases),
                         [](const auto& info) { return info.param.name; });

// The script's exit statuses and what must follow from them. Each failed comparison leads to one
// programming, so compares is also the number of script runs. With "1 0" the second run succeeds:
// two failed comparisons, then a match.
struct Reprogramming
{
    const char* name;
    const char* plan; // the script's exit statuses
    bool halts;
    unsigned compares; // failed comparisons
};

class RetimerOneDiffers :
    public MatchingBoard,
    public ::testing::WithParamInterface<Reprogramming>
{};

TEST_P(RetimerOneDiffers, IsReprogrammedUpToThreeTimes)
{
    const Reprogramming& c = GetParam();
    // The store's two-group images are the reference. A single retimer that differs is enough to
    // fail the whole group.
    dualStore(false);
    // Position 0x02 (retimer 1) holds Retimer_2's image.
    ctl("retimer 1 load " + store + "/A/retimer-2.bin");
    ctl(std::string("script plan lanechip-burn-signed.sh ") + c.plan);
    const DriverRun run = drive({"boot", "0x601"});
    EXPECT_EQ(run.halted, c.halts) << run.output;
    // Goes over all three possible tries, so that it also checks that the later messages are
    // missing when the second programming helped.
    for (unsigned n = 0; n < 3; ++n)
    {
        EXPECT_EQ(run.count("BundleCheckFailure", ""),
                  static_cast<size_t>(c.compares));
        // The number in this text is the try, not the retimer. Retimer 1 is the one that differs
        // in every case, yet "Retimer 0" is logged after the first comparison and "Retimer 2"
        // after the third.
        const std::string text =
            "Retimer " + std::to_string(n) +
            " Process compare the active image and device image failed. The "
            "hash doesn't compare.";
        bool seen = false;
        for (const auto& e : run.events)
        {
            seen = seen || e.text == text;
        }
        // With compares at 2, the texts for 0 and 1 must be there and the one for 2 must not.
        EXPECT_EQ(seen, n < c.compares) << text;
    }
    EXPECT_EQ(run.count("AutomaticRecoveryTriggered", "Retimer_1"),
              static_cast<size_t>(c.compares));
    EXPECT_EQ(ctl("script runs lanechip-burn-signed.sh"),
              std::to_string(c.compares));
    for (unsigned n = 0; n < c.compares; ++n)
    {
        // The mask covers the whole group 1, 2, 5 and 6, although only retimer 1 held the wrong
        // image.
        EXPECT_THAT(
            ctl("script args lanechip-burn-signed.sh " + std::to_string(n)),
            HasSubstr(" 0x66"));
    }
    // Printed when the tries are used up, which is also what halts the boot here.
    EXPECT_EQ(run.lines("Retimer Hash can't match after 3 times Re-Program!"),
              c.halts ? 1U : 0U);
    EXPECT_EQ(run.has("SecureFWVerifySuccess", "Retimer_1",
                      "Verify Retimer_1 device successfully."),
              !c.halts);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RetimerOneDiffers,
    ::testing::Values(Reprogramming{"NeverMatching", "1 1 1", true, 3},
                      Reprogramming{"MatchingAfterTheSecondProgramming", "1 0",
                                    false, 2}),
    [](const auto& info) { return info.param.name; });

// ---- The parallel tasks ----------------------------------------------------

// Index of the first output line holding text; npos when none does.
size_t firstAt(const std::string& output, const std::string& text)
{
    // The result is a character offset. Comparing two of them tells which text was printed first.
    return output.find(text);
}

// First message argument of the RM update entries: the component's name and the version of the
// generated RM image.
const std::string rmArgs = "RM,0x01000800";

// With devicesDiffer clear no update may run at all. With it set, three tries fail, and
// updateOnReboot changes only how the repair is announced.
struct RmCase
{
    const char* name;
    bool devicesDiffer; // OAM 3 unplugged: its hash never matches
    bool updateOnReboot;
};

class RmCheck :
    public MatchingBoard,
    public ::testing::WithParamInterface<RmCase>
{};

TEST_P(RmCheck, MatchesOrUpdatesThreeTimes)
{
    const RmCase& c = GetParam();
    if (c.devicesDiffer)
    {
        // Done after SetUp has loaded all RM devices. The seven others still match, so one missing
        // device is enough to fail the comparison.
        ctl("oam unplug 3");
    }
    std::vector<std::string> args{"tasks"};
    if (c.updateOnReboot)
    {
        args.insert(args.begin(), "--update-on-reboot");
    }
    // Runs all parallel tasks, since the RM check is one of them. A failed task is reported
    // through the "CODE" line and doesn't halt the driver, which is why halted must be false in
    // the failing rows too.
    const DriverRun run = drive(args);
    ASSERT_FALSE(run.halted) << run.output;
    // Completed and failed updates are added up, because the number of tries is what counts and
    // not how each one ended.
    const size_t updates = run.count("FirmwareUpdateCompleted", rmArgs) +
                           run.count("FirmwareUpdateFailed", rmArgs);
    if (!c.devicesDiffer)
    {
        EXPECT_EQ(run.lines("Verify RM SHA256 success, skip update RM."), 1U);
        EXPECT_EQ(updates, 0U);
        EXPECT_EQ(run.count("AutomaticRecoveryTriggered", "RM"), 0U);
        EXPECT_TRUE(run.has("ResourceEvent.1.2.1.ResourcePoweringOn", "RM",
                            "The component RM is powering on."));
        EXPECT_THAT(run.output, HasSubstr("CODE 0"));
        EXPECT_EQ(run.times().count("RM"), 1U);
        return;
    }
    EXPECT_EQ(updates, 3U) << run.output;
    EXPECT_TRUE(inOrder(run.console, {"RM retries the 0 time update.",
                                      "RM retries the 1 time update.",
                                      "RM retries the 2 time update.",
                                      "RM Hash can't match after 3 times "
                                      "Re-Program!"}))
        << run.output;
    const std::string repair =
        "One or more of the RM hash does not match with the RM in SMC "
        "storage. Updating RM with image in active SMC parition";
    // Counted by id and text. BundleCheckFailure is used for other findings too, so the id alone
    // could count the wrong entries.
    size_t repairs = 0;
    for (const auto& e : run.events)
    {
        repairs += e.id == "BundleCheckFailure" && e.text == repair;
    }
    // With update-on-reboot the update is expected and no repair is logged: no BundleCheckFailure,
    // no recovery entry, and the "updateOnReboot=true" line instead.
    EXPECT_EQ(repairs, c.updateOnReboot ? 0U : 1U);
    EXPECT_EQ(run.count("AutomaticRecoveryTriggered", "RM"),
              c.updateOnReboot ? 0U : 1U);
    EXPECT_EQ(run.lines("Update RM (updateOnReboot=true)"),
              c.updateOnReboot ? 1U : 0U);
    EXPECT_TRUE(run.has("ResourceEvent.1.2.1.ResourceSelfTestFailed",
                        "RM secure boot failure",
                        "The RM can't be powered on because of image has "
                        "been tampered with."));
    EXPECT_THAT(run.output, HasSubstr("CODE 5"));
    // No boot time for an RM that ended in a self-test failure.
    EXPECT_EQ(run.times().count("RM"), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RmCheck,
    ::testing::Values(RmCase{"HashesEqualAtOnce", false, false},
                      RmCase{"NeverEqual", true, false},
                      RmCase{"NeverEqualWithUpdateOnReboot", true, true}),
    [](const auto& info) { return info.param.name; });

// plan holds the exit statuses of the IFWI script, run by run; passes tells whether the task ends
// with the devices matching.
struct IfwiCase
{
    const char* name;
    const char* plan; // the programming script's exit statuses
    bool updateOnReboot;
    bool passes;
};

class IfwiDiffers :
    public MatchingBoard,
    public ::testing::WithParamInterface<IfwiCase>
{};

TEST_P(IfwiDiffers, IsReprogrammedOrFailsTheTask)
{
    const IfwiCase& c = GetParam();
    // Builds an IFWI image with other content and puts it on OAM 2 alone. The store's sides keep
    // their own images, so the stored image verifies and just the device comparison fails.
    ubb_spi_board::generate("other", {"--set", "ifwi.seed=5"});
    ctl("spi load ifwi-2 " + store + "/other/ifwi.bin");
    fs::remove_all(store + "/other");
    // "0" lets the first programming succeed. "1 1 1" uses up all three tries.
    ctl(std::string("script plan oamfw-burn.sh ") + c.plan);
    std::vector<std::string> args{"verify", "0x500"};
    if (c.updateOnReboot)
    {
        args.insert(args.begin(), "--update-on-reboot");
    }
    const DriverRun run = drive(args);
    ASSERT_FALSE(run.halted) << run.output;
    EXPECT_THAT(run.console,
                Contains("Secure Verifying ComponentID : 0x500, ComponentName "
                         ": IFWI"));
    const std::string text = "The IFWI can't be powered on because of image "
                             "has been tampered with.";
    // A device repaired by programming counts as a normal success: code 0, bit 3 cleared (0x0F to
    // 0x07) and a boot time.
    if (c.passes)
    {
        EXPECT_TRUE(run.has("SecureFWVerifySuccess", "IFWI",
                            "Verify IFWI device successfully."));
        EXPECT_THAT(run.output, HasSubstr("CODE 0"));
        EXPECT_EQ(persist(), persistWithByte10(0x07));
        EXPECT_EQ(run.times().count("IFWI"), 1U);
        return;
    }
    EXPECT_TRUE(run.has("Update.1.0.1.VerificationFailed", "IFWI,ERoT",
                        "Verify IFWI device failed!!!"));
    EXPECT_THAT(run.output, HasSubstr("CODE 5"));
    EXPECT_EQ(run.has("Update.1.0.1.ActivateFailed", store + "/A/ifwi.bin,IFWI",
                      text),
              c.updateOnReboot);
    // has() above checks the text, this one the number of entries: one with update-on-reboot, none
    // without.
    EXPECT_EQ(
        run.count("Update.1.0.1.ActivateFailed", store + "/A/ifwi.bin,IFWI"),
        c.updateOnReboot ? 1U : 0U);
    EXPECT_TRUE(run.has("ResourceEvent.1.2.1.ResourceSelfTestFailed",
                        "IFWI secure boot failure", text));
    // The failed IFWI keeps bit 3, and a verify run for 0x500 touches no other component's bit.
    EXPECT_EQ(persist(), persistWithByte10(0x0F));
    EXPECT_EQ(run.times().count("IFWI"), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Table, IfwiDiffers,
    ::testing::Values(IfwiCase{"ReprogrammedOnce", "0", false, true},
                      IfwiCase{"NeverMatching", "1 1 1", false, false},
                      IfwiCase{"NeverMatchingWithUpdateOnReboot", "1 1 1", true,
                               false}),
    [](const auto& info) { return info.param.name; });

TEST_F(MatchingBoard, VrStepWithoutSwitchFilesOnlyAnnouncesItsEnd)
{
    // SetUp removed the switch file. Reading it fails, which turns the regulator update off and is
    // not an error of the step.
    const DriverRun run = drive({"verify", "0x700"});
    ASSERT_FALSE(run.halted) << run.output;
    EXPECT_EQ(run.lines("Read VR enable/disable failed, disable VR update"),
              1U);
    // The end is announced even though nothing was scanned.
    EXPECT_EQ(bootwrightProperty("SecureImageInfo.VR", "VRFruScanComplete"),
              quoted("1"));
    EXPECT_FALSE(run.printed("VR - ")) << "no power step";
    // No power step ran, so no boot time is reported for the VR.
    EXPECT_EQ(run.times().count("VR"), 0U);
    EXPECT_THAT(run.output, HasSubstr("CODE 0"));
}

TEST_F(MatchingBoard, FirmwareBundleWithoutHeaderIsOnlyCached)
{
    // Removes just the header; the bundle image stays in the store.
    fs::remove(store + "/A/fwbundle.ahdr");
    const DriverRun run = drive({"verify", "0x900"});
    ASSERT_FALSE(run.halted) << run.output;
    EXPECT_TRUE(
        run.has("BundleCheckFailure", "", "Fetch BUNDLE image failed!!!"));
    EXPECT_THAT(run.console,
                Contains("Start to cache the information from signature..."));
    EXPECT_FALSE(run.printed("*** The component - BUNDLE"));
    EXPECT_THAT(run.output, HasSubstr("CODE 0"));
    // The missing header is logged but starts no recovery, and the step still ends with code 0.
    EXPECT_EQ(run.count("AutomaticRecoveryTriggered", "BUNDLE"), 0U);
}

// The delay stretches each exchange with the eROT, so that the tasks' updates of the persist
// record are more likely to overlap.
struct TasksCase
{
    const char* name;
    unsigned erotDelayMs; // before each eROT reply
};

class FourTasks :
    public MatchingBoard,
    public ::testing::WithParamInterface<TasksCase>
{};

TEST_P(FourTasks, RmWaitsForTheVrStepAndNoPersistBitIsLost)
{
    // Bits 2 and 3, for RM and IFWI, are set and the other two already clear. Both tasks clear
    // their bit in the same byte. If one wrote back an old copy, 0x04 or 0x08 would remain instead
    // of 0x00.
    setPersistByte10(0x0C);
    erot("delay " + std::to_string(GetParam().erotDelayMs));
    const DriverRun run = drive({"tasks"});
    // Taken back straight after the run, so that the requests of the checks below aren't slowed
    // down.
    erot("delay 0");
    ASSERT_FALSE(run.halted) << run.output;
    // Both texts come from different tasks but land in one output, so their offsets show the
    // order. The RM check may read its first image only after the VR step has ended.
    const size_t vrEnd =
        firstAt(run.output, "Read VR enable/disable failed, disable VR update");
    const size_t firstHash = firstAt(run.output, "RM image size = ");
    ASSERT_NE(vrEnd, std::string::npos) << run.output;
    ASSERT_NE(firstHash, std::string::npos) << run.output;
    EXPECT_LT(vrEnd, firstHash) << run.output;
    // 0x0C with both bits cleared, so neither task lost the other's change.
    EXPECT_EQ(persist(), persistWithByte10(0x00));
    const auto times = run.times();
    EXPECT_EQ(times.count("RM"), 1U);
    EXPECT_EQ(times.count("IFWI"), 1U);
    // Neither step reports a time here: the VR update is switched off, and the bundle is only
    // checked.
    EXPECT_EQ(times.count("VR"), 0U);
    EXPECT_EQ(times.count("BUNDLE"), 0U);
    EXPECT_THAT(run.output, HasSubstr("CODE 0"));
    // The tasks' wall times, for the record.
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);)
    {
        if (line.starts_with("TASK"))
        {
            std::cout << line << "\n";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FourTasks,
                         ::testing::Values(TasksCase{"PromptErot", 0},
                                           TasksCase{"SlowErot", 40}),
                         [](const auto& info) { return info.param.name; });

TEST_F(MatchingBoard, FailedVrPowerStepStillReleasesTheRmCheck)
{
    // The temporary stream is closed at the end of this statement, so the "1" is in the file
    // before the driver starts.
    std::ofstream("/var/lib/bootwright/enable_railflash") << "1";
    // Makes the SMC FPGA on bus 4 refuse its transfers, so the VR power step fails. The fault is
    // cleared right after the run, before an assertion could leave the test.
    ctl("fault 4 0x25 nack");
    const DriverRun run = drive({"tasks"});
    ctl("fault 4 0x25 clear");
    ASSERT_FALSE(run.halted) << run.output;
    EXPECT_EQ(run.lines("VR VRComponentInit failed"), 1U) << run.output;
    // The RM task waits for the VR step to end, not for it to succeed. If a failed step didn't
    // release it, this run would hang until the timeout in drive().
    EXPECT_EQ(run.lines("Verify RM SHA256 success, skip update RM."), 1U);
    EXPECT_TRUE(run.has("ResourceEvent.1.2.1.ResourceSelfTestFailed",
                        "VR secure boot failure",
                        "The VR can't be powered on because of image has been "
                        "tampered with."));
    // Unlike the step without a switch file, a failed one leaves the scan marked as not complete.
    EXPECT_EQ(bootwrightProperty("SecureImageInfo.VR", "VRFruScanComplete"),
              quoted("0"));
    EXPECT_THAT(run.output, HasSubstr("CODE 5"));
    EXPECT_EQ(run.times().count("RM"), 1U);
    EXPECT_EQ(run.times().count("IFWI"), 1U);
}

TEST_F(MatchingBoard, OneFailingTaskLetsTheOtherThreeComplete)
{
    // The same wrong IFWI on OAM 2 as in IfwiDiffers, here with the other three tasks running
    // beside it.
    ubb_spi_board::generate("other", {"--set", "ifwi.seed=5"});
    ctl("spi load ifwi-2 " + store + "/other/ifwi.bin");
    fs::remove_all(store + "/other");
    ctl("script plan oamfw-burn.sh 1 1 1");
    const DriverRun run = drive({"tasks"});
    ASSERT_FALSE(run.halted) << run.output;
    EXPECT_THAT(run.output, HasSubstr("CODE 5"));
    EXPECT_EQ(run.lines("Verify RM SHA256 success, skip update RM."), 1U);
    EXPECT_EQ(run.times().count("RM"), 1U);
    EXPECT_EQ(run.times().count("IFWI"), 0U);
    EXPECT_EQ(bootwrightProperty("SecureImageInfo.VR", "VRFruScanComplete"),
              quoted("1"));
    // 0x0F with bit 2 cleared is 0x0B. IFWI's bit 3 stays set because its task failed.
    EXPECT_EQ(persist(), persistWithByte10(0x0B)) << "RM's bit only";
}

// ---- Secure boot flow and its finish ---------------------------------------

// The persist record's flags byte (byte 0) as two hex digits.
std::string persistFlags()
{
    // "00" on a fresh board and "04" once a boot has been marked as finished.
    return persist().substr(0, 2);
}

unsigned erotCount(unsigned opcode)
{
    // The opcode goes out in decimal, so 0x15 is asked as "count 21". The cases compare this
    // number with how often a command should have reached the eROT.
    return static_cast<unsigned>(
        std::stoul(erot("count " + std::to_string(opcode))));
}

// One read of the factory eROT's component information, in requests.
constexpr unsigned requestsPerRead = 3;

// Adds up the three requests that make one read of the component information. Divided by
// requestsPerRead it gives the number of reads.
unsigned componentInfoReads()
{
    return erotCount(0x06) + erotCount(0x0E) + erotCount(0x0F);
}

unsigned erotNumber(const std::string& field)
{
    // stoul throws for a field that isn't a number, which GoogleTest reports as a failure of the
    // case.
    return static_cast<unsigned>(std::stoul(erotState(field)));
}

constexpr unsigned imageVerifyOpcode = 0x02;
constexpr unsigned signalBootOpcode = 0x04;
constexpr unsigned persistGetOpcode = 0x12;
constexpr unsigned getAutoArbOpcode = 0x15;
// Each finish must print exactly one of this text and the next; they tell the two variants of the
// boot signal apart.
const std::string deferArb =
    "Set SignalBootStatus to SIGNAL_BOOT_SUCCESS_SUCCESS_DEFER_ARB";
const std::string applyArb =
    "Set SignalBootStatus to SIGNAL_BOOT_SUCCESS_SUCCESS_ARB";
const std::string endOfSecureBoot = "=== end of Secure Boot ===";

// The ARB variant is expected in just one combination: an update is pending, the switch is on, and
// the switch can be read. The other rows each break one of these conditions, or refuse the persist
// read.
struct FinishCase
{
    const char* name;
    bool updateOnReboot;
    bool autoArbOn;         // the eROT's auto commit switch before the run
    bool switchReadRefused; // the switch read answers status 1
    bool persistRefused;    // the finish's persist read answers status 1
    bool applies;           // the ARB variant (flag 0) is signalled
};

class FinishedRun :
    public MatchingBoard,
    public ::testing::WithParamInterface<FinishCase>
{};

TEST_P(FinishedRun, SignalsTheBootWithTheRightVariantAndMarksTheRun)
{
    const FinishCase& c = GetParam();
    erot(std::string("state set auto_arb ") + (c.autoArbOn ? "1" : "0"));
    if (c.switchReadRefused)
    {
        // Makes the eROT answer this opcode with status 1 from now on, until "reply clear".
        erot("reply " + std::to_string(getAutoArbOpcode) + " 1");
    }
    if (c.persistRefused)
    {
        erot("reply " + std::to_string(persistGetOpcode) + " 1");
    }
    // Runs with side B in use, so that clearing update-on-reboot must select side 1 and not the
    // default 0.
    std::vector<std::string> args{"--side-b", "finish"};
    if (c.updateOnReboot)
    {
        args.insert(args.begin(), "--update-on-reboot");
    }
    const DriverRun run = drive(args);
    // Cleared before the first assertion, so that a failing case doesn't leave refused replies
    // behind.
    erot("reply clear");
    ASSERT_FALSE(run.halted) << run.output;
    // The two checks together make sure that one variant was signalled and the other wasn't.
    EXPECT_EQ(run.lines(c.applies ? applyArb : deferArb), 1U) << run.output;
    EXPECT_EQ(run.lines(c.applies ? deferArb : applyArb), 0U);
    EXPECT_EQ(erotNumber("boot_successes"), 1U);
    EXPECT_EQ(erotNumber("arb_commits"), c.applies ? 1U : 0U);
    // The switch matters only for a pending update, so without one it isn't even read.
    EXPECT_EQ(erotCount(getAutoArbOpcode), c.updateOnReboot ? 1U : 0U);
    EXPECT_EQ(run.lines("Get Auto ARB Commit failed! Disable Auto ARB Commit."),
              c.switchReadRefused ? 1U : 0U);
    // Used once, the switch is off again; else it stays as it was.
    EXPECT_EQ(erotNumber("auto_arb"), c.autoArbOn && !c.applies ? 1U : 0U);
    EXPECT_EQ(run.lines("Auto_ARB_Commit is set to disabled"),
              c.applies ? 1U : 0U);
    // The revocation state is read once; after a commit the SVN
    // revocation report reads the component information once more.
    EXPECT_EQ(componentInfoReads(), (c.applies ? 2U : 1U) * requestsPerRead);
    EXPECT_EQ(run.lines("Clear updateOnReboot"), c.updateOnReboot ? 1U : 0U);
    if (c.updateOnReboot)
    {
        EXPECT_EQ(erotNumber("update_on_reboot"), 0U);
        EXPECT_EQ(erotNumber("configured"), 1U) << "the in-use side B";
    }
    // A refused persist read means the record can't be updated, so the finished mark is missing.
    // The boot itself was signalled all the same.
    EXPECT_EQ(persistFlags(), c.persistRefused ? "00" : "04");
    // Everything behind the flags byte must be unchanged, the failover byte 0x0F included. Setting
    // the mark may not rewrite its neighbours.
    EXPECT_EQ(persist().substr(2), persistWithByte10(0x0F).substr(2));
    EXPECT_EQ(run.printed(" Get_SMC_Persist process error."), c.persistRefused);
    EXPECT_EQ(bootwrightProperty("SecureBoot_Status", "Status"),
              quoted("Unknown"))
        << "no recovery: the copy sets the final status";
    EXPECT_TRUE(
        inOrder(run.console, {"Print DebugTraceLog again.", endOfSecureBoot}))
        << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FinishedRun,
    ::testing::Values(
        FinishCase{"NoUpdatePending", false, true, false, false, false},
        FinishCase{"UpdatePendingSwitchOn", true, true, false, false, true},
        FinishCase{"UpdatePendingSwitchOff", true, false, false, false, false},
        FinishCase{"SwitchUnreadable", true, true, true, false, false},
        FinishCase{"PersistUnreadable", false, false, false, true, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(MatchingBoard, RefusedBootSignalFailsTheBootAndTheCopyKeepsIt)
{
    // The eROT refuses the boot signal. The run must still reach its end, and the copy that
    // follows may not replace the Fail status with a success.
    erot("reply " + std::to_string(signalBootOpcode) + " 1");
    // The true tells drive() that the copy leaves the critical section itself, so the halt text
    // isn't taken for a halt.
    const DriverRun run = drive({"--copy", "finish"}, true);
    erot("reply clear");
    ASSERT_FALSE(run.halted) << run.output;
    EXPECT_TRUE(run.has("BootFailure", "Secure", "Secure boot failure."));
    EXPECT_EQ(erotNumber("boot_successes"), 0U);
    EXPECT_TRUE(run.printed("COPY ")) << run.output;
    EXPECT_EQ(bootwrightProperty("SecureBoot_Status", "Status"),
              quoted("Fail"));
    // Just bit 2, the finished mark, is tested; the other flag bits are left open here.
    EXPECT_NE(std::stoul(persistFlags(), nullptr, 16) & 0x04U, 0U)
        << "the run is marked finished";
    EXPECT_EQ(run.lines(endOfSecureBoot), 1U);
    EXPECT_EQ(standby_board::bootSemaphoreValue(), 1) << "the copy's post";
}

TEST_F(MatchingBoard, WarmRestartAfterAFinishedBootSkipsTheVerification)
{
    // Sets the finished mark by hand and keeps bytes 1 to 15, as a completed boot would have left
    // them. SetUp wrote a record with byte 0 clear, so this has to come after it.
    erot("state set persist \"04" + persistWithByte10(0x0F).substr(2) + "\"");
    const DriverRun run = drive({"--standby", "flow"});
    ASSERT_FALSE(run.halted) << run.output;
    EXPECT_EQ(run.lines("Skip Secure Boot"), 1U) << run.output;
    EXPECT_EQ(run.lines("=== Start Secure Boot ==="), 0U);
    EXPECT_EQ(bootwrightProperty("SecureBoot_Status", "Status"),
              quoted("Success"));
    EXPECT_EQ(bootwrightProperty("SecureImageInfo.VR", "VRFruScanComplete"),
              quoted("1"));
    // The switch file is missing: said so, and the VR steps still ran.
    EXPECT_GE(run.lines("Read VR configuration file failed"), 1U);
    // Neither an image verification nor a boot signal may reach the eROT: the first boot already
    // did both.
    EXPECT_EQ(erotCount(imageVerifyOpcode), 0U);
    EXPECT_EQ(erotCount(signalBootOpcode), 0U);
    EXPECT_EQ(persistFlags(), "04") << "the mark stays";
}

TEST_F(MatchingBoard, FullFlowBringsUpEveryComponentAndSignalsTheBoot)
{
    const DriverRun run = drive({"--standby", "flow"});
    ASSERT_FALSE(run.halted) << run.output;
    EXPECT_TRUE(
        inOrder(run.console,
                {"=== Start Secure Boot ===", "Secure Verifying UBB_FPGA",
                 "*** The component - Retimer has already been "
                 "verified *** ",
                 "*** The component - Retimer_1 has already been "
                 "verified *** ",
                 "*** The component - Retimer_2 has already been "
                 "verified *** ",
                 "Current Boot Partition Record:", deferArb, endOfSecureBoot}))
        << run.output;
    EXPECT_EQ(erotNumber("boot_successes"), 1U);
    EXPECT_EQ(persistFlags(), "04");
    // Characters 20 and 21 are byte 10. It started as 0x0F, so all four kinds of component cleared
    // their bit.
    EXPECT_EQ(persist().substr(20, 2), "00") << "every failover bit cleared";
    const auto times = run.times();
    // These three report a boot time in this configuration. The VR step is switched off here and
    // has none.
    for (const char* name : {"UBB_FPGA", "RM", "IFWI"})
    {
        EXPECT_EQ(times.count(name), 1U) << name;
    }
    EXPECT_THAT(run.output, HasSubstr("CODE 0"));
    EXPECT_EQ(run.lines("*** Start to power cycle OAM_3P3V ***"), 0U)
        << "no OAM VR was programmed";
}

// One way to stop the flow before its end. spoil sets the fault up and mend removes it; tasksRan
// tells whether the flow got as far as the parallel tasks. The lambdas in the table capture
// nothing, so they convert to plain function pointers.
struct FlowHalt
{
    const char* name;
    void (*spoil)();
    void (*mend)();
    bool tasksRan;
};

class FlowHalts :
    public MatchingBoard,
    public ::testing::WithParamInterface<FlowHalt>
{};

TEST_P(FlowHalts, BeforeAnyBootSignalReachesTheErot)
{
    const FlowHalt& c = GetParam();
    c.spoil();
    const DriverRun run = drive({"--standby", "flow"});
    // Called right after the run and before any check, so that a stuck rail doesn't stay for the
    // following cases.
    c.mend();
    EXPECT_TRUE(run.halted) << run.output;
    // The point of both rows: a boot that halts must not be reported as good to the eROT, nor be
    // marked finished.
    EXPECT_EQ(erotCount(signalBootOpcode), 0U);
    EXPECT_EQ(persistFlags(), "00") << "not marked finished";
    EXPECT_EQ(run.lines(endOfSecureBoot), 0U);
    // This line comes after the tasks were started, so its presence tells which part of the flow
    // was reached.
    EXPECT_EQ(run.lines("*** The component - Retimer has already been "
                        "verified *** "),
              c.tasksRan ? 1U : 0U);
    if (c.tasksRan)
    {
        // The other three tasks ended before the halt.
        EXPECT_TRUE(
            inOrder(run.console, {"Verify RM SHA256 success, skip update RM.",
                                  "Current Boot Partition Record:",
                                  "*** Leave Boot Critical Section. ***"}))
            << run.output;
    }
    else
    {
        EXPECT_EQ(run.lines("Standby power sequence 2 error"), 1U)
            << run.output;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FlowHalts,
    ::testing::Values(
        FlowHalt{"OneTaskFails",
                 [] {
                     // Wrong IFWI on OAM 2 and a script that fails three times: one task fails for
                     // good while the others can finish.
                     ubb_spi_board::generate("other", {"--set", "ifwi.seed=5"});
                     ctl("spi load ifwi-2 " + store + "/other/ifwi.bin");
                     fs::remove_all(store + "/other");
                     ctl("script plan oamfw-burn.sh 1 1 1");
                 },
                 [] {}, true},
        FlowHalt{"StandbySequenceTwoFails", [] { ctl("rail 6 stuck"); },
                 [] { ctl("rail 6 normal"); }, false}),
    [](const auto& info) { return info.param.name; });

// ---- Auto recovery ----------------------------------------------------------

// One byte of a stored image flipped: its header no longer names its digest.
void spoil(const std::string& path)
{
    // Byte 100 is XORed with a non-zero value, so it always changes while the size stays the same.
    // Calling this twice on one file would bring the original back. The file must be longer than
    // 100 bytes.
    std::string bytes = ubb_spi_board::fileBytes(path);
    ASSERT_GT(bytes.size(), 100U) << path;
    bytes[100] = static_cast<char>(bytes[100] ^ 0x5A);
    ubb_spi_board::writeFile(path, bytes);
}

// The BKC manifest naming one version for a component (the others keep
// the factory's 0xFFFFFFFF, which any backup matches).
void bkcVersion(unsigned componentId, unsigned version)
{
    // The keys are decimal: component 0x500 with version 0x01000500 is sent as {"1280":16778496}.
    erot("state set bkc {\"" + std::to_string(componentId) +
         "\":" + std::to_string(version) + "}");
}

// A UBB FPGA flash holding another image than the store's headers name.
void foreignUbbFpgaFlash(const char* flash)
{
    // The flash image is written outside the store, so it remains when the scratch side is
    // removed. The stored headers still name the original image, and the read-back of this flash
    // fails its check.
    ubb_spi_board::generate("other", {"--set", "ubb-fpga.seed=9",
                                      "--flash-image", "/run/other.flash"});
    fs::remove_all(store + "/other");
    ctl(std::string("spi load ") + flash + " /run/other.flash");
}

// Keeps order and duplicates, so a comparison with a full list also finds a line too many or in
// the wrong place.
std::vector<std::string> linesStartingWith(const std::string& output,
                                           const std::string& head)
{
    std::vector<std::string> found;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
    {
        if (line.starts_with(head))
        {
            found.push_back(line);
        }
    }
    return found;
}

std::string sha256Of(const std::string& path)
{
    std::string hex;
    EXPECT_TRUE(CalculateSha256Hex(ubb_spi_board::fileBytes(path), hex));
    return hex;
}

// One recovery scenario. lines and events are looked for among others, sides likewise, but
// recovered has to match completely. verifies separates a backup that was tried (2) from one
// refused before its verification (1).
struct RecoveryCase
{
    const char* name;
    std::function<void()> setUp;
    std::vector<std::string> args;
    std::vector<std::string> lines; // console lines, in this order
    std::vector<Event> events;      // among the run's events
    bool halts;
    unsigned verifies;                  // image verifications the eROT saw
    std::vector<std::string> recovered; // "RECOVERED" lines
    std::vector<std::string> sides;     // among the "SIDE" lines
    unsigned byte10;                    // persist byte 10 afterwards
};

// These entries carry no message argument, so the reason in the text is the only thing that tells
// them apart.
Event recoveryFailed(const char* text)
{
    return {"AutomaticRecoveryFailureCritical", "", text};
}

// The versions are printed in decimal: 16778496 is 0x01000500 for IFWI, 16778754 is 0x01000602 for
// Retimer_2 and 16778240 is 0x01000400 for the UBB FPGA.
const RecoveryCase recoveryCases[] = {
    {"BothSidesSpoilt",
     [] {
         // Both sides have the same version, so the backup qualifies and is verified. That second
         // verification fails as well, and nothing is left to boot from.
         spoil(store + "/A/ifwi.bin");
         spoil(store + "/B/ifwi.bin");
     },
     {"boot", "0x500"},
     {"IFWI BKC VERSION = 0xffffffff",
      "Versions of failed image and backup image are the same",
      "autoRecoveryMode IFWI CurrentSWVersion = 16778496",
      "autoRecoveryMode IFWI inactive_CurrentSWVersion = 16778496",
      "Backup image verify failed", "IFWI autoRecoveryProcess fail."},
     {{"AutomaticRecoveryTriggered", "IFWI",
       "Component IFWI enters auto recovery mode."},
      {"Update.1.0.1.VerifyingAtComponent", "IFWI,ERoT",
       "ERoT Starts verifying the IFWI backup image."},
      {"Update.1.0.1.VerificationFailed", "IFWI,ERoT",
       "Verify IFWI backup image failed!!!"},
      recoveryFailed("Backup image verify failed")},
     true,
     2,
     {},
     {},
     0x0F},
    {"BkcVersionZero",
     [] {
         spoil(store + "/A/ifwi.bin");
         // A manifest version of 0 is treated as unreadable. Recovery stops before the backup is
         // verified, hence one verification in total.
         bkcVersion(0x500, 0);
     },
     {"boot", "0x500"},
     {"IFWI BKC VERSION = 0x00000000", "READ BKC FALSE",
      "IFWI autoRecoveryProcess fail."},
     {recoveryFailed("Read BKC false")},
     true,
     1,
     {},
     {},
     0x0F},
    {"FlipRefusedForAKindAlreadyFlipped",
     [] {
         // The manifest names A's version and B holds the next one, so B can't be used in place
         // and a flip to side B would be needed. Bit 3 of byte 10 is still set from SetUp, which
         // means that a flip for IFWI is already recorded, so it is refused.
         spoil(store + "/A/ifwi.bin");
         bkcVersion(0x500, 0x01000500);
         ubb_spi_board::generate("B", {"--set", "ifwi.version=0x01000501"});
     },
     {"boot", "0x500"},
     {"IFWI BKC VERSION = 0x01000500",
      "Versions of failed image and backup copy are NOT the same",
      "IFWI auto-recovery mode entry failure.",
      "IFWI autoRecoveryProcess fail."},
     {recoveryFailed("Failed to flip to the other side")},
     true,
     1,
     {},
     {},
     0x0F},
    {"Retimer2RecoversUnderTheRetimerName",
     [] {
         // Both sides hold two-group images, but only A's second image is damaged. Component 0x602
         // must move to side B while 0x601 stays on side A.
         dualStore(false);
         ubb_spi_board::generate("B", {"--dual-retimer"});
         spoil(store + "/A/retimer-2.bin");
     },
     {"boot", "0x602"},
     {"Retimer BKC VERSION = 0xffffffff",
      "autoRecoveryMode Retimer_2 CurrentSWVersion = 16778754",
      "autoRecoveryMode Retimer_2 inactive_CurrentSWVersion = 16778754"},
     {{"AutomaticRecoveryTriggered", "Retimer_2",
       "Component Retimer_2 enters auto recovery mode."},
      {"Update.1.0.1.VerifyingAtComponent", "Retimer,ERoT",
       "ERoT Starts verifying the Retimer backup image."},
      {"SecureFWVerifySuccess", "Retimer", "Backup image verify OK"},
      // The device check keeps the group's name: only its retimers.
      {"SecureFWVerifySuccess", "Retimer_2",
       "Verify Retimer_2 device successfully."},
      {"ResourceEvent.1.2.1.ResourcePoweredOn", "Retimer_2",
       "The secure boot of the component Retimer_2 is completed."}},
     false,
     2,
     {"RECOVERED Retimer"},
     {"SIDE 0x602 1", "SIDE 0x601 0"},
     0x0D},
    {"UbbFpgaHashedFromTheInactiveReadBack",
     [] { foreignUbbFpgaFlash("fpga-a"); },
     {"--standby", "boot", "0x400"},
     {"Read UBB-FPGA image from inactive flash",
      "UBB_FPGA BKC VERSION = 0xffffffff",
      "autoRecoveryMode UBBFPGA inactive_CurrentSWVersion = 16778240",
      "Calculate hash of inactive UBB-FPGA image", "PowerOnUBBFPGA start",
      "PowerOnUBBFPGA finish"},
     {{"Update.1.0.1.VerificationFailed", "UBB_FPGA,ERoT",
       "Verify UBB_FPGA device failed!!!"},
      {"SecureFWVerifySuccess", "UBB_FPGA", "Backup image verify OK"}},
     false,
     2,
     {"RECOVERED UBB_FPGA"},
     {"SIDE 0x400 1"},
     0x0E},
    {"UbbFpgaBothFlashesForeign",
     [] {
         // The headers on both sides are good but neither flash matches, so the read-back of the
         // inactive flash fails like the active one.
         foreignUbbFpgaFlash("fpga-a");
         foreignUbbFpgaFlash("fpga-b");
     },
     {"--standby", "boot", "0x400"},
     {"Read UBB-FPGA image from inactive flash",
      "Calculate hash of inactive UBB-FPGA image", "Backup image verify failed",
      "UBB_FPGA autoRecoveryProcess fail."},
     {recoveryFailed("Backup image verify failed")},
     true,
     2,
     {},
     {},
     0x0F},
};

// GoogleTest finds this function by its name and the argument's type. Without it a failing case
// would print the bytes of the struct instead of the row's name.
void PrintTo(const RecoveryCase& c, std::ostream* os)
{
    *os << c.name;
}

class BackupRecovery :
    public MatchingBoard,
    public ::testing::WithParamInterface<RecoveryCase>
{};

TEST_P(BackupRecovery, TakesTheBackupOnlyWhenItIsTheBkcVersionAndVerified)
{
    const RecoveryCase& c = GetParam();
    c.setUp();
    const DriverRun run = drive(c.args);
    EXPECT_EQ(run.halted, c.halts) << run.output;
    // The order matters: the version comparison has to come before the backup is verified.
    EXPECT_TRUE(inOrder(run.console, c.lines)) << run.output;
    for (const Event& e : c.events)
    {
        EXPECT_TRUE(run.has(e.id, e.args, e.text)) << e.id << " " << e.text;
    }
    // Opcode 2 is the image verification, so this is the number of images the eROT was asked
    // about.
    EXPECT_EQ(erot("count 2"), std::to_string(c.verifies));
    // The lists of recovered components and sides are compared for runs that reached their end.
    if (!c.halts)
    {
        EXPECT_EQ(linesStartingWith(run.output, "RECOVERED "), c.recovered);
        const auto sides = linesStartingWith(run.output, "SIDE ");
        for (const auto& side : c.sides)
        {
            EXPECT_THAT(sides, Contains(side));
        }
    }
    EXPECT_EQ(persist(), persistWithByte10(c.byte10));
    // Using the backup in place may not ask for a reset nor leave an update pending. That belongs
    // to the flip, which has its own cases below.
    EXPECT_EQ(erotState("reset_requests"), "[]");
    EXPECT_EQ(erotState("update_on_reboot"), "0");
}

INSTANTIATE_TEST_SUITE_P(Table, BackupRecovery,
                         ::testing::ValuesIn(recoveryCases),
                         [](const auto& info) { return info.param.name; });

// The list has to follow the order of the component list, RM before IFWI, because the "RECOVERED"
// lines are compared with it in full.
struct SpoiltTasks
{
    const char* name;
    std::vector<std::string> spoilt; // components whose A image is spoilt
};

class ActiveImagesSpoilt :
    public MatchingBoard,
    public ::testing::WithParamInterface<SpoiltTasks>
{};

TEST_P(ActiveImagesSpoilt, AreBroughtUpFromSideB)
{
    const SpoiltTasks& c = GetParam();
    // Image file and component id by name. at() throws for a name that isn't in this map, so a new
    // row needs an entry here.
    const std::map<std::string, std::pair<std::string, std::string>> files{
        {"RM", {"rm.bin", "0x800"}}, {"IFWI", {"ifwi.bin", "0x500"}}};
    for (const auto& name : c.spoilt)
    {
        spoil(store + "/A/" + files.at(name).first);
    }
    const DriverRun run = drive({"tasks"});
    ASSERT_FALSE(run.halted) << run.output;
    EXPECT_THAT(run.output, HasSubstr("CODE 0"));
    std::vector<std::string> recovered;
    for (const auto& name : c.spoilt)
    {
        EXPECT_TRUE(
            run.has("AutomaticRecoveryTriggered", name,
                    "Component " + name + " enters auto recovery mode."));
        EXPECT_TRUE(
            run.has("SecureFWVerifySuccess", name, "Backup image verify OK"));
        // Side 1 is B. The side is recorded for each component, so the other one may stay on A.
        EXPECT_THAT(linesStartingWith(run.output, "SIDE "),
                    Contains("SIDE " + files.at(name).second + " 1"));
        EXPECT_EQ(run.times().count(name), 1U) << name;
        recovered.push_back("RECOVERED " + name);
    }
    // The component list's order: RM before IFWI.
    EXPECT_EQ(linesStartingWith(run.output, "RECOVERED "), recovered);
    // The RM devices are compared with B's image, which matches them.
    EXPECT_THAT(run.output, HasSubstr("Calculate RM image Sha256 = " +
                                      sha256Of(store + "/B/rm.bin")));
    EXPECT_EQ(run.lines("Verify RM SHA256 success, skip update RM."), 1U);
    EXPECT_TRUE(run.has("SecureFWVerifySuccess", "IFWI",
                        "Verify IFWI device successfully."));
    // B's IFWI image is the same as A's undamaged one, so the devices match and nothing is
    // programmed.
    EXPECT_EQ(ctl("script runs oamfw-burn.sh"), "0");
    // 0x0F with bits 2 and 3 cleared. Both components come up in either row, with or without
    // recovery.
    EXPECT_EQ(persist(), persistWithByte10(0x03));
}

INSTANTIATE_TEST_SUITE_P(Table, ActiveImagesSpoilt,
                         ::testing::Values(SpoiltTasks{"Rm", {"RM"}},
                                           SpoiltTasks{"RmAndIfwi",
                                                       {"RM", "IFWI"}}),
                         [](const auto& info) { return info.param.name; });

// The counterpart of FlipRefusedForAKindAlreadyFlipped: the same versions, but with IFWI's bit 3
// clear beforehand, so the flip is allowed.
TEST_F(MatchingBoard, BackupOfAnotherVersionFlipsTheBoardToTheOtherSide)
{
    spoil(store + "/A/ifwi.bin");
    bkcVersion(0x500, 0x01000500);
    ubb_spi_board::generate("B", {"--set", "ifwi.version=0x01000501"});
    // 0x07 is 0x0F without bit 3. The flip must set this bit, which keeps a second flip for IFWI
    // from happening.
    setPersistByte10(0x07);
    // Calls the recovery alone, without the boot step around it, so that its result can be read
    // from the "RESULT" line.
    const DriverRun run = drive({"recover", "0x500"});
    ASSERT_FALSE(run.halted) << run.output;
    EXPECT_THAT(run.output, HasSubstr("RESULT true"));
    EXPECT_TRUE(
        inOrder(run.console,
                {"IFWI BKC VERSION = 0x01000500",
                 "Versions of failed image and backup copy are NOT the same",
                 "IFWI failover flip entry to reset persisting boot logs.",
                 "*** Select Active Flash Command, Component: 1 ***",
                 "System Power reset."}))
        << run.output;
    // B has another version than the manifest asks for, so it is not verified for use in place.
    EXPECT_EQ(erot("count 2"), "0") << "no backup verification";
    EXPECT_EQ(persist(), persistWithByte10(0x0F)) << "IFWI's bit set";
    // Side B selected with update-on-reboot, applied by the reset.
    EXPECT_EQ(erotState("configured"), "1");
    EXPECT_EQ(erotState("in_use"), "1");
    EXPECT_EQ(erotState("reset_requests"), "[1]");
    // A flip doesn't count as a recovered component, and IFWI's own side record stays 0. The whole
    // board changes sides instead.
    EXPECT_EQ(linesStartingWith(run.output, "RECOVERED "),
              std::vector<std::string>{});
    EXPECT_THAT(linesStartingWith(run.output, "SIDE "),
                Contains("SIDE 0x500 0"));
}

struct RefusedFlip
{
    const char* name;     // the component, as its lines name it
    const char* id;       // its ComponentId
    const char* file;     // its image in the store, without ".bin"
    unsigned byte10;      // persist byte 10 before and after: its bit clear
    unsigned bkc;         // the manifest's version; B's image is bkc + 1
    const char* burnTool; // the script that would program its devices
};

class RefusedFailoverReset :
    public MatchingBoard,
    public ::testing::WithParamInterface<RefusedFlip>
{};

// The eROT refuses the reset that would apply the other side: the
// rejected active image is never programmed, the boot halts, and the
// selection and mark of the flip are taken back.
TEST_P(RefusedFailoverReset, HaltsWithoutProgrammingTheRejectedImage)
{
    const RefusedFlip& c = GetParam();
    // Base 0 lets stoul accept the "0x" prefix.
    const unsigned id = std::stoul(c.id, nullptr, 0);
    spoil(store + "/A/" + c.file + ".bin");
    bkcVersion(id, c.bkc);
    if (id == 0x600)
    {
        // bootwright reads the manifest's three retimer entries as one
        // "Retimer" version, the last one read winning.
        bkcVersion(0x601, c.bkc);
        bkcVersion(0x602, c.bkc);
    }
    // The version goes out in decimal and is one above the manifest's: 0x01000500 + 1 is 16778497.
    // The difference is what makes the recovery choose the flip.
    ubb_spi_board::generate("B", {"--set", std::string(c.file) + ".version=" +
                                               std::to_string(c.bkc + 1)});
    // The component's own bit is clear, so the flip is tried and not refused up front.
    setPersistByte10(c.byte10);
    erot("reply 0x11 0x81");

    const DriverRun run = drive({"boot", c.id});
    EXPECT_TRUE(run.halted) << run.output;
    // Side 1 is selected before the reset is requested and side 0 after it was refused. This order
    // shows that the selection was taken back.
    EXPECT_TRUE(inOrder(
        run.console,
        {"Versions of failed image and backup copy are NOT the same",
         std::string(c.name) + " failover flip entry to reset persisting "
                               "boot logs.",
         "*** Select Active Flash Command, Component: 1 ***",
         "System Power Reset failed.",
         "*** Select Active Flash Command, Component: 0 ***"}))
        << run.output;
    EXPECT_TRUE(run.has("AutomaticRecoveryFailureCritical", "",
                        "Failed to flip to the other side"));
    EXPECT_EQ(ctl(std::string("script runs ") + c.burnTool), "0");
    // No update entry of any kind may appear, neither a completed nor a failed one.
    for (const Event& e : run.events)
    {
        EXPECT_FALSE(e.id.starts_with("FirmwareUpdate")) << e.text;
    }
    // The flip had set the component's bit. It must be clear again, or a later boot would refuse a
    // flip that didn't take place.
    EXPECT_EQ(persist(), persistWithByte10(c.byte10));
    EXPECT_EQ(erotState("in_use"), "0");
    EXPECT_EQ(erotState("configured"), "0");
    EXPECT_EQ(erotState("update_on_reboot"), "0");
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedFailoverReset,
    ::testing::Values(
        RefusedFlip{"IFWI", "0x500", "ifwi", 0x07, 0x01000500, "oamfw-burn.sh"},
        RefusedFlip{"RM", "0x800", "rm", 0x0B, 0x01000800, "oamfw-burn.sh"},
        RefusedFlip{"Retimer", "0x600", "retimer", 0x0D, 0x01000600,
                    "lanechip-burn-signed.sh"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The VR step with its switch on ----------------------------------------

namespace vr_switch_on
{

// What gen3.hex of railflash's fixtures programs into a VR.
constexpr const char* fixtureCrc = "0x55b673ed";

// The OAM VR bundle of a store side: one gen3 VR at 0x5A expecting the
// fixture's CRC.
void oamVrBundle(const std::string& side)
{
    // The test environment has to set UBB_SOURCE_DIR, because std::string can't be built from a
    // null pointer. The folder name OAMVRx1 is also what the VR_CONFIG_DIR property must show
    // later.
    const std::string folder = store + "/" + side + "/vr-bundle/OAMVRx1";
    fs::create_directories(folder);
    fs::copy_file(std::string(std::getenv("UBB_SOURCE_DIR")) +
                      "/railflash/test/fixtures/oam_gen3/gen3.hex",
                  folder + "/gen3.hex", fs::copy_options::overwrite_existing);
    // The CRC in the configuration is the one the hex file programs, so a VR with this value in
    // register 0x94 counts as up to date. The name in "ConfigFile" has to match the file copied
    // above.
    std::ofstream(folder + "/vr_config.json")
        << R"({"ConfigVersion": "1.2", "VRConfigs": [{"UpdateEnabled": "true",)"
        << R"( "SlaveAddress": "0x5A", "Model": "RAA229620", "CRC": ")"
        << fixtureCrc
        << R"(", "ConfigFile": "gen3.hex", "UpdateType": "CONFIG",)"
        << R"( "Processor": "OAM", "Name": "VDD_CORE"}]})";
}

std::string oamVr(unsigned n)
{
    // The simulator's address of an OAM's VR: bus 2, channel n, device 0x5a. For OAM 3 this is
    // "2:3 0x5a".
    return "2:" + std::to_string(n) + " 0x5a";
}

struct Case
{
    const char* name;
    std::vector<std::string> options; // of the driver
    const char* bundleSide;           // the only side holding the bundle
};

} // namespace vr_switch_on

class VrSwitchOn :
    public MatchingBoard,
    public ::testing::WithParamInterface<vr_switch_on::Case>
{};

// "Rail flash switched on, every OAM's VR holding the bundle's
// configuration but OAM 3's": the power steps, railflash for each OAM from
// the VR side's bundle, the end announced, then the RM check.
TEST_P(VrSwitchOn, PowersTheRailsAndFlashesEveryOamFromTheVrSide)
{
    using namespace vr_switch_on;
    const Case& c = GetParam();
    std::ofstream("/var/lib/bootwright/enable_railflash") << "1";
    // Both sides lose their bundle before one gets it back. If the flow looked on the wrong side
    // it would find nothing, and the run couldn't pass by accident.
    for (const char* side : {"A", "B"})
    {
        fs::remove_all(store + "/" + side + "/vr-bundle");
    }
    oamVrBundle(c.bundleSide);
    for (unsigned n = 0; n < 8; ++n)
    {
        // Seven VRs already hold the bundle's CRC and OAM 3 holds another one, so exactly one has
        // to be programmed.
        ctl("reg set " + oamVr(n) + " 0x94 " +
            (n == 3 ? std::string("0x12345678") : fixtureCrc));
    }
    std::vector<std::string> args = c.options;
    args.emplace_back("tasks");
    const DriverRun run = drive(args);
    ASSERT_FALSE(run.halted) << run.output;
    EXPECT_TRUE(inOrder(
        run.console,
        {"VR - oam rail is on", "VR - OAM I2C mux reset released",
         "VR - Host Powergood is disabled", "IO expander reset released",
         "VR - Hotswap controller Power good Received",
         "*** Run OAM VR Update process ***",
         "*** End OAM VR Update process ***"}))
        << run.output;
    for (unsigned n = 0; n < 8; ++n)
    {
        // The "all match" line is due for the seven others and must be missing for OAM 3.
        EXPECT_EQ(run.lines("*** OAM " + std::to_string(n) +
                            " All VR CRCs match, no VRs were programmed***"),
                  n == 3 ? 0U : 1U)
            << n;
    }
    EXPECT_EQ(ctl("reg get " + oamVr(3) + " 0x94"), fixtureCrc)
        << "railflash programmed OAM 3 from the bundle";
    for (unsigned n = 0; n < 8; ++n)
    {
        // Each OAM publishes the folder it was served from, which proves the side that was used.
        EXPECT_EQ(
            testing_board::busctl({"get-property",
                                   "xyz.openbmc_project.Bootwright", vrInfoPath,
                                   std::string(vrInfoInterfacePrefix) +
                                       ".OAM_" + std::to_string(n),
                                   "VR_CONFIG_DIR"})
                .output,
            quoted(store + "/" + c.bundleSide + "/vr-bundle/OAMVRx1"))
            << n;
    }
    EXPECT_EQ(bootwrightProperty("SecureImageInfo.VR", "VRFruScanComplete"),
              quoted("1"));
    EXPECT_EQ(bootwrightProperty("SecureImageInfo.VR", "VRStatus"),
              quoted("OK"));
    EXPECT_THAT(run.output, HasSubstr("*** The component - VR boot up took "));
    EXPECT_EQ(run.times().count("VR"), 1U) << run.output;
    // A missing text gives npos, the largest value, and the comparison below fails, so vrEnd needs
    // no check of its own.
    const size_t vrEnd = firstAt(run.output, "*** End OAM VR Update process");
    const size_t firstHash = firstAt(run.output, "RM image size = ");
    ASSERT_NE(firstHash, std::string::npos) << run.output;
    EXPECT_LT(vrEnd, firstHash) << run.output;
    EXPECT_THAT(run.output, HasSubstr("CODE 0"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, VrSwitchOn,
    ::testing::Values(vr_switch_on::Case{"SideA", {}, "A"},
                      vr_switch_on::Case{
                          "VrRecordOnSideB", {"--side", "0x700=1"}, "B"}),
    [](const auto& info) { return info.param.name; });

// How often the OAM rails (SMC FPGA register 0x09, bits 0x06) went off
// after they had been on, and were on again at the end, from the board's
// write trace "w 09 0c; w 09 08; ...".
unsigned oamRailCyclesAfterPowerOn(const std::string& writes)
{
    // For the values 00, 06, 00, 06 the first 00 comes before any power-on and doesn't count. The
    // first 06 sets wasOn, the next 00 sets off, and the last 06 completes one cycle. If the trace
    // ended with 00 the result would be 0.
    unsigned cycles = 0;
    bool wasOn = false;
    bool off = false;
    std::istringstream in(writes);
    for (std::string entry; std::getline(in, entry, ';');)
    {
        unsigned reg = 0, value = 0;
        // Both numbers are hexadecimal. Entries in another form, such as the empty rest after the
        // last semicolon, don't give two values and are skipped.
        if (std::sscanf(entry.c_str(), " w %x %x", &reg, &value) != 2 ||
            reg != 0x09)
        {
            continue;
        }
        // Other bits of the register are ignored: 0x08 counts as off. With one of the two rails
        // on, as in 0x0c, which leaves 0x04, neither branch is taken and the state stays as it
        // was.
        const unsigned rails = value & 0x06;
        if (rails == 0x06)
        {
            cycles += off && wasOn ? 1 : 0;
            wasOn = true;
            off = false;
        }
        else if (rails == 0)
        {
            off = true;
        }
    }
    // Rails left off at the end make the whole result 0, so a flow that forgets to switch them on
    // again can't look like a complete cycle.
    return off ? 0 : cycles;
}

// Counts without overlap, since the search goes on behind each match. part must not be empty, or
// the position would stop advancing and the loop wouldn't end.
size_t occurrences(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size()))
    {
        ++n;
    }
    return n;
}

// "Rail flash switched on, OAM 3's VR holding another configuration than
// the bundle's": the whole flow programs it, cycles the OAMs' 3.3 V rails
// so that the VR loads it, reads the write cycles left and boots on.
TEST_F(MatchingBoard, ProgrammedOamVrPowerCyclesTheOamRailsAndTheBootGoesOn)
{
    using namespace vr_switch_on;
    std::ofstream("/var/lib/bootwright/enable_railflash") << "1";
    for (const char* side : {"A", "B"})
    {
        fs::remove_all(store + "/" + side + "/vr-bundle");
    }
    oamVrBundle("A");
    for (unsigned n = 0; n < 8; ++n)
    {
        ctl("reg set " + oamVr(n) + " 0x94 " +
            (n == 3 ? std::string("0x12345678") : fixtureCrc));
    }
    // Drops the writes recorded so far, so that just those of the coming run are counted.
    ctl("trace 4 0x25 clear");
    const DriverRun run = drive({"--standby", "flow"});
    ASSERT_FALSE(run.halted) << run.output;
    EXPECT_EQ(ctl("reg get " + oamVr(3) + " 0x94"), fixtureCrc)
        << "railflash programmed OAM 3 from the bundle";
    EXPECT_TRUE(
        inOrder(run.console,
                {"*** End OAM VR Update process ***",
                 "*** Start to power cycle OAM_3P3V ***", "OAM rail is off.",
                 "oam rail is on", "*** Finish OAM_3P3V power cycle ***",
                 "Current Boot Partition Record:", deferArb, endOfSecureBoot}))
        << run.output;
    // Powering on for the first time isn't a cycle; the one counted here is the reload after the
    // programming.
    EXPECT_EQ(oamRailCyclesAfterPowerOn(ctl("trace 4 0x25 writes")), 1U)
        << "the SMC FPGA saw the OAM rails go off and on once";
    // The write cycles left are read once per OAM, after the cycle.
    const size_t cycled =
        firstAt(run.output, "*** Finish OAM_3P3V power cycle ***");
    ASSERT_NE(cycled, std::string::npos);
    const std::string read = "All VRs write cycles are read and write to Dbus.";
    // The output is split at the end of the power cycle. All eight reads must lie behind it and
    // none before, because the VRs load their new configuration in the cycle.
    EXPECT_EQ(occurrences(run.output.substr(cycled), read), 8U);
    EXPECT_EQ(occurrences(run.output.substr(0, cycled), read), 0U);
    EXPECT_EQ(erotNumber("boot_successes"), 1U);
    EXPECT_EQ(persistFlags(), "04");
    EXPECT_THAT(run.output, HasSubstr("CODE 0"));
}

// side names the store side in the expected path, and flipped is the side number recorded
// afterwards: "1" when A was in use and "0" when B was.
struct PowerOnFailure
{
    const char* name;
    std::vector<std::string> options; // of the driver
    bool updateOnReboot;
    const char* side; // of the in-use side
    const char* flipped;
};

class PowerOnWithoutStep :
    public MatchingBoard,
    public ::testing::WithParamInterface<PowerOnFailure>
{};

// The bundle has no power-on step of its own: its power-on is reported as
// failed and the other flash side recorded for it.
TEST_P(PowerOnWithoutStep, ReportsTheFailureAndFlipsTheSide)
{
    const PowerOnFailure& c = GetParam();
    std::vector<std::string> args = c.options;
    // The command goes behind the options, as the driver expects. 0x900 is the firmware bundle.
    args.insert(args.end(), {"poweron", "0x900"});
    const DriverRun run = drive(args);
    ASSERT_FALSE(run.halted) << run.output;
    const std::string text = "The BUNDLE power on failure.";
    EXPECT_TRUE(run.has("ResourceEvent.1.2.1.ResourcePoweringOn", "BUNDLE",
                        "The component BUNDLE is powering on."));
    // As in the other failure cases, the ActivateFailed entry belongs to a pending update and must
    // be missing without one.
    EXPECT_EQ(run.has("Update.1.0.1.ActivateFailed",
                      store + "/" + c.side + "/fwbundle.bin,BUNDLE", text),
              c.updateOnReboot);
    EXPECT_TRUE(run.has("ResourceEvent.1.2.1.ResourceSelfTestFailed",
                        "BUNDLE secure boot failure", text));
    EXPECT_THAT(run.output, HasSubstr(std::string("SIDE 0x900 ") + c.flipped))
        << run.output;
    // The failure shows in the journal and in the side record, while the driver's code stays 0.
    EXPECT_THAT(run.output, HasSubstr("CODE 0"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PowerOnWithoutStep,
    ::testing::Values(
        PowerOnFailure{"UpdateOnRebootClear", {}, false, "A", "1"},
        PowerOnFailure{
            "UpdateOnRebootSet", {"--update-on-reboot"}, true, "A", "1"},
        PowerOnFailure{"SideBUpdateOnRebootSet",
                       {"--side-b", "--update-on-reboot"},
                       true,
                       "B",
                       "0"}),
    [](const auto& info) { return info.param.name; });

} // namespace
