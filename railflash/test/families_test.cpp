// Whole runs against the simulated Infineon and MPS regulators of the UBB
// (boards/vr_families.json): programming and the rerun that finds every
// CRC stored, write-cycle figures, regulators out of write cycles, PEC
// errors, a failed OTP upload, patches and malformed files.

#include "board_fixture.hpp"
#include "railflash.hpp"
#include "railflash_infineon_tda.hpp"
#include "railflash_infineon_xdpe.hpp"
#include "railflash_mp9941.hpp"
#include "railflash_mps.hpp"
#include "railflash_renesas_patch.hpp"
#include "railflash_xdpe_patch.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <typeindex>

namespace
{

using namespace rftest;

const std::string vrInfoObject = "/xyz/openbmc_project/Bootwright/VR_Info";
const std::string ubbIface = "xyz.openbmc_project.Bootwright.VR_Info.UBB";

// Reads the numbered property on VR_Info itself; vrIndex counts from 1, in the order of the
// figures expected below.
std::string writeCycles(int vrIndex)
{
    return vrInfo(vrInfoObject, ubbIface,
                  "Writecycles_" + std::to_string(vrIndex));
}

// The form in which busctl prints a string property: quoted("993") is s "993" and a line end. The
// comparison is exact, so an unset property, which prints as an empty string, does not match.
std::string quoted(const std::string& text)
{
    return "s \"" + text + "\"\n";
}

// An update run: updating enabled, no SMC reset, not the write-cycle mode.
RfRun program(const std::string& folder)
{
    return rftest::railflash({"ubb", "14", folder, "true", "false", "false"});
}

// Updating is off and the last argument is true, so the run reports the remaining cycles and is
// not meant to program.
RfRun readCycles(const std::string& folder)
{
    return rftest::railflash({"ubb", "14", folder, "false", "false", "true"});
}

// Counts how often part occurs. The tests use it where contains() is too weak, to show that
// something happened exactly once or once per regulator.
size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + 1))
    {
        ++n;
    }
    return n;
}

class Families : public BoardTest
{};

TEST_F(Families, EachIsProgrammedAndARerunFindsItsCrc)
{
    // The same copy is used for both runs, so the rerun compares the stored CRCs with an unchanged
    // configuration.
    const std::string folder = fixture("ubb_families");
    RfRun first = program(folder);
    EXPECT_EQ(first.exitCode, 0) << first.output;
    for (const char* vr : {"0x40", "0x41", "0x42", "0x43", "0x44"})
    {
        EXPECT_TRUE(contains(first.output,
                             std::string("Slave ") + vr + " update success"))
            << vr << "\n"
            << first.output;
    }
    // What each regulator stored, as the configuration files give it.
    const std::vector<std::pair<std::string, std::string>> stored = {
        {"reg get 4 0x40 0x2D", "0x51084741"}, // XDPE CRC
        {"reg get 4 0x40 0x11", "0x02"},       // its reserved section skipped
        {"reg get 4 0x41 0xB8", "0x03"},       // TDA: one user section more
        {"reg get 4 0x41 0x0240", "0xab"},
        {"reg get 4 0x41 0x0241", "0x00"}, // not a listed register
        {"reg get 4 0x41 0x0242", "0xef"},
        {"reg get 4 0x41 0x0385", "0x34"},
        {"reg get 4 0x41 0x0035", "0x00"},     // line out of range
        {"reg get 4 0x42 0x0021", "0x0190"},   // word, low byte first
        {"reg get 4 0x42 0x01D1", "0x563412"}, // 3 bytes, high first
        {"reg get 4 0x42 0x01D2", "0xabcd02"}, // "B2": 0x02, low, high
        {"reg get 4 0x42 0x01AC", "0x01"},     // NVM write count
        {"reg get 4 0x43 0x00ED", "0x60ad"},   // MP2869's 16-bit CRC
        {"reg get 4 0x44 0x0230", "0x07"},
        {"reg get 4 0x44 0x0010", "0x63"}, // MP9941 unlocked with 0x63
    };
    // Registers are read back from the board, so a run that reports success without storing the
    // data still fails here.
    for (const auto& [request, value] : stored)
    {
        EXPECT_EQ(board(request), value) << request;
    }

    RfRun rerun = program(folder);
    // Nothing needed programming, which has its own exit code: 1, not the 0 of a run that
    // programmed.
    EXPECT_EQ(rerun.exitCode, 1) << rerun.output;
    EXPECT_TRUE(contains(rerun.output,
                         "All VRs won't be programmed since CRC matches"));
    // Five matches, one for each regulator of the folder, so none was programmed a second time.
    EXPECT_EQ(count(rerun.output, " is up-to-date"), 5U) << rerun.output;
}

TEST_F(Families, WriteCycleModePublishesEachFamilysFigure)
{
    // 3364 / 1632 leaves 2 whole configurations, with 100 bytes over that do not count. The others
    // follow by subtraction: 13 - 3 = 10, 1000 - 7 = 993 and 1000 - 1001 = -1.
    board("reg set 4 0x40 0x10 3364");   // free OTP bytes: 3364 / 1632
    board("reg set 4 0x41 0xB8 0x0007"); // 3 of 13 user sections used
    board("reg set 4 0x42 0x01AC 7");    // 1000 - write count
    board("reg set 4 0x43 0x01AC 1001"); // past the limit: negative
    RfRun run = readCycles(fixture("ubb_families"));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(contains(run.output,
                         "All VRs write cycles are read and write to Dbus."));
    const std::vector<std::pair<int, std::string>> figures = {
        {1, "2"}, {2, "10"}, {3, "993"}, {4, "-1"}, {5, "-1"}, // MP9941: none
    };
    // The two -1 differ in origin: VR 4's is the computed result, not held at 0, while VR 5 has no
    // figure to give.
    for (const auto& [vrIndex, figure] : figures)
    {
        EXPECT_EQ(writeCycles(vrIndex), quoted(figure)) << vrIndex;
    }
    // The same figure must also reach the VR's own object, not just the numbered list.
    EXPECT_EQ(vrInfo(vrInfoObject + "/UBB", ubbIface + ".VR3", "Writecycles"),
              quoted("993"));
    EXPECT_EQ(vrInfo(vrInfoObject + "/UBB", ubbIface + ".VR2", "Model"),
              quoted("TDA"));
}

// Raw register contents and the figure each must give; freeOtp goes to the XDPE part at 0x48 and
// usedBitmap to the TDA part at 0x49.
struct CyclesCase
{
    unsigned freeOtp;    // XDPE 0xAE: 1632 bytes a configuration
    unsigned usedBitmap; // TDA
    std::string xdpeFigure;
    std::string tdaFigure;
};

TEST_F(Families, OtpAndUserSectionsAtTheirLimits)
{
    const std::string folder = fixture("ubb_out_of_cycles");
    RfRun full = program(folder);
    // Being out of write cycles is kept apart from a failed update: -2 here, -1 for a failure.
    EXPECT_EQ(full.exitCode, -2) << full.output;
    for (const char* line :
         {"Slave 0x48 is out of write cycles",
          "Slave 0x49 is out of write "
          "cycles",
          "Available space for 0x48 XDPE1D2G3B is less, can't be programmed",
          "OTP for user section is not available",
          "VR update successfull ,but some VR's are out of write cycles"})
    {
        EXPECT_TRUE(contains(full.output, line)) << line << "\n" << full.output;
    }
    EXPECT_EQ(board("reg get 4 0x48 0x11"), "0x00");
    // 0x1fff has 13 bits set, one for each user section, so the part was full before the run and
    // the refused update took no further bit.
    EXPECT_EQ(board("reg get 4 0x49 0xB8"), "0x1fff");

    // 1631 is one byte short of a configuration and gives 0, while 1632 gives 1. 0x0FFF has 12
    // bits set, which leaves 1 of 13. 0xFFFF has more bits set than there are sections, and the
    // figure must be 0 rather than negative.
    const std::vector<CyclesCase> cases = {
        {1631, 0x1FFF, "0", "0"}, // 13 used: none left
        {1632, 0x0FFF, "1", "1"},
        {3264, 0xFFFF, "2", "0"}, // counted up to 15
    };
    for (const auto& c : cases)
    {
        board("reg set 4 0x48 0x10 " + std::to_string(c.freeOtp));
        board("reg set 4 0x49 0xB8 " + std::to_string(c.usedBitmap));
        RfRun run = readCycles(folder);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(writeCycles(1), quoted(c.xdpeFigure)) << c.freeOtp;
        EXPECT_EQ(writeCycles(2), quoted(c.tdaFigure)) << c.usedBitmap;
    }
}

// The number of transfers the simulated part spoils, and the outcome it must lead to.
struct PecCase
{
    unsigned badTransfers;
    int exitCode;
    std::vector<std::string> lines;
};

TEST_F(Families, MpsPecErrorsAreRetriedFiveTimes)
{
    const std::string folder = fixture("ubb_pec");
    // The failing case has to come first: once the second has stored its CRC, a further run finds
    // it and programs nothing, as the check after the loop shows. With five bad transfers no try
    // is left; with four the fifth one succeeds.
    const std::vector<PecCase> cases = {
        {5,
         -1,
         {". RETRIES exhausted", "Clear PEC failed",
          "Slave 0x4a update failed"}},
        {4, 0, {"(RETRY 4 times)", "Slave 0x4a update success"}},
    };
    for (const auto& c : cases)
    {
        // In the simulated part this register is a countdown of bad transfers still to come.
        board("reg set 4 0x4A 0xFF7E " + std::to_string(c.badTransfers));
        RfRun run = program(folder);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        for (const auto& line : c.lines)
        {
            EXPECT_TRUE(contains(run.output, line)) << line << "\n"
                                                    << run.output;
        }
        // Zero means that every prepared error was used up, so neither outcome came from a run
        // that stopped before meeting them.
        EXPECT_EQ(board("reg get 4 0x4A 0xFF7E"), "0x00");
    }
    EXPECT_EQ(program(folder).exitCode, 1);
    // The first VR of a run that goes into programming names its image.
    auto applying = testing_board::journal(
        {"REDFISH_MESSAGE_ID=Update.1.0.1.ApplyingOnComponent"});
    // Other runs may have left entries with the same message ID, so any match will do. The scratch
    // folder's unique name ties the matching entry to this test.
    EXPECT_TRUE(std::ranges::any_of(applying, [&](const auto& entry) {
        return entry.value("REDFISH_MESSAGE_ARGS", "") == folder + ",VR_14";
    }));
}

TEST_F(Families, FailedOtpUploadStopsTheXdpeJob)
{
    // Set on the simulated part before the run; the trace is cleared next so that the count below
    // covers this run alone.
    board("reg set 4 0x4B 0x1E 1"); // the first upload command is NACKed
    board("trace 4 0x4B clear");
    RfRun run = program(fixture("ubb_upload_fails"));
    EXPECT_EQ(run.exitCode, -1) << run.output;
    EXPECT_TRUE(contains(run.output, "Uploading Data to OTP has failed"));
    EXPECT_TRUE(contains(run.output, "Slave 0x4b update failed"));
    // The second section was never invalidated nor loaded.
    EXPECT_EQ(count(board("trace 4 0x4B"), "w fe 12"), 1U);
    // This register reads 0x02 after the successful run of the first test, so 0x00 shows that no
    // section was stored.
    EXPECT_EQ(board("reg get 4 0x4B 0x11"), "0x00");
}

// Two partial sections: the last one closes the partial region with the
// sum of both CRCs, which the part checks.
TEST_F(Families, XdpePartialSectionsCloseWithTheirSum)
{
    board("trace 4 0x4C clear");
    const std::string folder = fixture("ubb_xdpe_partials");
    RfRun run = program(folder);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const std::string trace = board("trace 4 0x4C");
    // The CRC goes out low byte first in four bytes: 0x1111 after the first section, then 0x3333
    // as the sum, to which the second section adds 0x2222.
    EXPECT_TRUE(contains(trace, "w fd 04 11 11 00 00")) << trace;
    EXPECT_TRUE(contains(trace, "w fd 04 33 33 00 00")) << trace;
    EXPECT_EQ(board("reg get 4 0x4C 0x11"), "0x03");
    // Zero once the partial region is closed; the refused upload of the next test leaves 0x01
    // here.
    EXPECT_EQ(board("reg get 4 0x4C 0x1F"), "0x00");
    RfRun rerun = program(folder);
    EXPECT_EQ(rerun.exitCode, 1) << rerun.output;
    EXPECT_TRUE(contains(rerun.output, "Slave 0x4c is up-to-date"));
}

// The file does not mark a section the part keeps as partial: the part
// NACKs that upload and the run reports it.
TEST_F(Families, XdpeRefusedUploadFailsTheRun)
{
    RfRun run = program(fixture("ubb_xdpe_partial_mismatch"));
    EXPECT_EQ(run.exitCode, -1) << run.output;
    EXPECT_TRUE(contains(run.output, "Uploading Data to OTP has failed"));
    EXPECT_TRUE(contains(run.output, "Slave 0x4d update failed"));
    EXPECT_EQ(board("reg get 4 0x4D 0x1F"), "0x01");
}

// Free patch space set before a run, and the outcome. Both this type and the PatchCase of
// config_file_test.cpp sit in unnamed namespaces, so they do not collide in one program.
struct PatchCase
{
    unsigned freeBytes;
    int exitCode;
    std::string line;
};

TEST_F(Families, XdpePatchIsLoadedAndReplacedByTheNext)
{
    const std::string folder = fixture("ubb_xdpe_patch");
    board("trace 4 0x45 clear");
    RfRun first = program(folder);
    EXPECT_EQ(first.exitCode, 0) << first.output;
    EXPECT_TRUE(contains(first.output, "No existing patch in the system"));
    // With no patch present there is nothing to invalidate, so the first run must load without
    // that command.
    EXPECT_FALSE(contains(board("trace 4 0x45"), "w fe 12"));
    EXPECT_EQ(board("reg get 4 0x45 0x01"), "0x12345678"); // firmware code
    // 0x0800 is 2048 bytes, which makes a block 1024 bytes.
    EXPECT_EQ(board("reg get 4 0x45 0x06"), "0x0800");     // two whole blocks

    // Unlike a configuration, the same patch is not skipped as up to date: the rerun invalidates
    // the running one, loads again and ends with 0.
    RfRun second = program(folder);
    EXPECT_EQ(second.exitCode, 0) << second.output;
    EXPECT_TRUE(contains(second.output, "Patch already running in partition "
                                        "1. Invalidating patch"));
    EXPECT_TRUE(contains(second.output, "Device firmware ID after "
                                        "invalidating OTP = 0x6192ee1e"));

    // Some space that is still too small is a failed update (-1); no space at all counts as out of
    // write cycles (-2).
    const std::vector<PatchCase> cases = {
        {2099, -1, "Not enough space to update the patch to the partition"},
        {0, -2, "Slave 0x45 is out of write cycles"},
    };
    for (const auto& c : cases)
    {
        board("reg set 4 0x45 0x110 " + std::to_string(c.freeBytes));
        RfRun run = program(folder);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_TRUE(contains(run.output, c.line)) << run.output;
    }
}

TEST_F(Families, MalformedFilesFailTheirVrAndTouchNothing)
{
    const std::vector<std::string> devices = {"0x40", "0x41", "0x42", "0x44",
                                              "0x45"};
    for (const auto& address : devices)
    {
        // Earlier tests program some of these parts, and their writes would otherwise be taken for
        // this run's.
        board("trace 4 " + address + " clear");
    }
    RfRun run = program(fixture("ubb_malformed_families"));
    EXPECT_EQ(run.exitCode, -1) << run.output;
    for (const auto& address : devices)
    {
        EXPECT_TRUE(contains(run.output, "Slave " + address + " update failed"))
            << address << "\n"
            << run.output;
    }
    // The messages name the file and, for a bad line, its number, so a user can find the place;
    // the last one compares sizes instead.
    for (const char* line :
         {"xdpe_no_end.txt, line 4: no [Configuration Data]",
          "tda_short_address.txt, line 8: address word",
          "mp2862_not_hex.txt, line 2:",
          "mp9941_bad_id.txt, line 4: Vendor ID has no hexadecimal value",
          "holds 1500 bytes, fewer than its patch size 2100"})
    {
        EXPECT_TRUE(contains(run.output, line)) << line << "\n" << run.output;
    }
    // No OTP invalidated, no register unlocked, no patch block loaded.
    const std::vector<std::pair<std::string, std::string>> untouched = {
        {"0x40", "w fe 12"}, {"0x41", "w d4 03"}, {"0x42", "w 10 "},
        {"0x44", "w 10 "},   {"0x45", "w fe 06"},
    };
    // Each pair names the write that would begin a change on that part. Other traffic may appear
    // in the trace, so the test does not ask for an empty one.
    for (const auto& [address, write] : untouched)
    {
        EXPECT_FALSE(contains(board("trace 4 " + address), write)) << address;
    }
}

// The expected CRC of vr_config.json replaced in a copied fixture.
void expectCrc(const std::string& folder, const std::string& from,
               const std::string& to)
{
    const std::string path = folder + "/vr_config.json";
    std::ifstream in(path);
    // The file is read to its end before the output stream below truncates it.
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // Replaces the first occurrence. If from is absent, find() gives npos and replace() throws, so
    // a fixture that no longer holds the value fails the test instead of passing unchanged.
    text.replace(text.find(from), from.size(), to);
    std::ofstream(path) << text;
}

TEST_F(Families, OamMpsConfigurationMustCarryTheExpectedCrc)
{
    const std::string folder = fixture("OAMVRx1");
    // The expected CRC is made one higher than the one inside the MPS file. This case runs first,
    // since the matching run afterwards programs the part.
    expectCrc(folder, "0x8DC54626", "0x8DC54627");
    RfRun other =
        rftest::railflash({"oam", "1", folder, "true", "false", "false"});
    EXPECT_EQ(other.exitCode, -1) << other.output;
    EXPECT_TRUE(contains(other.output,
                         "Error: VR CRC in config file(0x8dc54626) does not "
                         "match config update parameters provided(0x8dc54627)"))
        << other.output;
    EXPECT_TRUE(contains(other.output, "Device is not updatable -1"));

    // Puts the original value back in the same copy, so the two runs differ in the expected CRC
    // alone.
    expectCrc(folder, "0x8DC54627", "0x8DC54626");
    RfRun same =
        rftest::railflash({"oam", "1", folder, "true", "false", "false"});
    EXPECT_EQ(same.exitCode, 0) << same.output;
    // The part's write count is 1 after both runs: the matching one programmed it once and the
    // refused one not at all.
    EXPECT_EQ(board("reg get 2:1 0x42 0x01AC"), "0x01");
}

// One request to the factory and the class it must create; job holds the runtime type, so an
// object of a neighbouring family does not pass.
struct FactoryCase
{
    std::string model;
    std::string updateType;
    std::type_index job;
};

TEST(Factory, ModelAndUpdateTypeChooseTheFamily)
{
    // Stands for "no job"; no object can have the type void, so it cannot be mistaken for a real
    // result.
    const std::type_index none = typeid(void);
    // The rows mix capitals and small letters because case must not matter. The exact spelling
    // does: mps2862 gives a job while MP2862 gives none. The update type decides between the two
    // XDPE jobs, and for TDA and MP9941 a patch request gives nothing.
    const std::vector<FactoryCase> cases = {
        {"xdpe", "CONFIG", typeid(railflash_infineon_xdpe)},
        {"XDP710", "CONFIG", typeid(railflash_infineon_xdpe)},
        {"XDPE", "patch", typeid(railflash_xdpe_patch)},
        {"xdp710", "PATCH", typeid(railflash_xdpe_patch)},
        {"tda", "CONFIG", typeid(railflash_infineon_tda)},
        {"TDA", "PATCH", none},
        {"MPS2861", "CONFIG", typeid(railflash_mps)},
        {"mps2862", "CONFIG", typeid(railflash_mps)},
        {"MP286X", "CONFIG", typeid(railflash_mps)},
        {"mp2869", "CONFIG", typeid(railflash_mps)},
        {"MP2862", "CONFIG", none},
        {"mp9941", "CONFIG", typeid(railflash_mp9941)},
        {"MP9941", "PATCH", none},
        {"RENESAS", "PATCH", typeid(railflash_renesas_patch)},
    };
    for (const auto& c : cases)
    {
        // The leading :: picks the global railflash rather than the helper function of that name
        // in rftest. The folder need not exist, as the factory is only asked to choose a type.
        auto job = ::railflash::CreateVRFrameworkObject(
            true, c.model, 0x40, 0, "UBB14", "/nonexistent", c.updateType);
        const auto* made_job = job.get();
        // The null test comes first because typeid on a dereferenced null pointer throws; for a
        // real job it yields the class of the object, not of the pointer.
        const std::type_index made =
            made_job ? std::type_index(typeid(*made_job)) : none;
        EXPECT_EQ(made, c.job) << c.model << " " << c.updateType;
    }
}

} // namespace
