// Whole runs against the simulated Renesas regulators: programming, the
// rerun that finds the CRC stored, write-cycle reads, patches and malformed
// configuration files.

#include "board_fixture.hpp"

#include <nlohmann/json.hpp>

namespace
{

using namespace rftest;

// Runs the whole command on simulated regulators and checks its exit value and output, the device
// registers afterwards and the properties published on D-Bus. Each test has an OAM number of its
// own, which is also the channel in the "2:N" device address, so the writes of one test do not
// reach the device of another. After the configuration folder come three flags: "true", "false",
// "false" programs, and "true" in the last place reads write cycles.
const std::string vrInfoObject = "/xyz/openbmc_project/Bootwright/VR_Info";
const std::string boardIface = "xyz.openbmc_project.Bootwright.VR_Info.OAM_";

class Programming : public BoardTest
{};

TEST_F(Programming, Gen3MismatchIsProgrammedAndARerunFindsItUpToDate)
{
    const std::string folder = fixture("oam_gen3");
    // The stored CRC has to differ at first, or the run would find the device up to date and exit
    // with 1 instead of programming it.
    EXPECT_NE(board("reg get 2:3 0x5a 0x94"), "0x55b673ed");
    RfRun first = railflash({"oam", "3", folder, "true", "false", "false"});
    EXPECT_EQ(first.exitCode, 0) << first.output;
    EXPECT_TRUE(contains(first.output, "********POWER-CYCLE OAM_3P3V FOR VR TO "
                                       "USE NEW CONFIGURATION********"));
    EXPECT_TRUE(contains(first.output, "Slave 0x5a update success"));
    EXPECT_EQ(board("reg get 2:3 0x5a 0x94"), "0x55b673ed");
    EXPECT_EQ(board("reg get 2:3 0x5a 0x35"), "0x17"); // one slot used

    // The slave address is published in decimal: 0x5a is 90.
    EXPECT_EQ(vrInfo(vrInfoObject, boardIface + "3", "VRSlaveAddr_1"),
              "s \"90\"\n");
    // A programming run publishes -1 here; the write-cycle mode tested below publishes a count.
    EXPECT_EQ(vrInfo(vrInfoObject, boardIface + "3", "Writecycles_1"),
              "s \"-1\"\n");
    EXPECT_EQ(vrInfo(vrInfoObject + "/OAM_3", boardIface + "3.VR1", "Name"),
              "s \"VDD_CORE\"\n");
    EXPECT_EQ(vrInfo(vrInfoObject + "/OAM_3", boardIface + "3.VR1", "Model"),
              "s \"RAA229620\"\n");
    auto started = testing_board::journal(
        {"REDFISH_MESSAGE_ID=OpenBMC.0.2.0.FirmwareUpdateStarted"});
    EXPECT_FALSE(started.empty());

    // The same folder again: the CRC stored by the first run now matches, so nothing is written
    // and the exit value is 1.
    RfRun rerun = railflash({"oam", "3", folder, "true", "false", "false"});
    EXPECT_EQ(rerun.exitCode, 1) << rerun.output;
    EXPECT_TRUE(contains(rerun.output,
                         "All VRs won't be programmed since CRC matches"));
}

// Records aimed at the commands the programming drives (DMA address and
// data, packet capture, patch control) are configuration like the rest.
TEST_F(Programming, Gen3RecordsToControlCommandsRoundTrip)
{
    const std::string folder = fixture("oam_gen3_command_records");
    RfRun first = railflash({"oam", "0", folder, "true", "false", "false"});
    EXPECT_EQ(first.exitCode, 0) << first.output;
    EXPECT_EQ(board("reg get 2:0 0x5a 0x94"), "0xbd73eba2");
    RfRun rerun = railflash({"oam", "0", folder, "true", "false", "false"});
    EXPECT_EQ(rerun.exitCode, 1) << rerun.output;
    // Read after both runs, so the value also shows that the rerun used no further slot.
    EXPECT_EQ(board("reg get 2:0 0x5a 0x35"), "0x17"); // one slot used
}

TEST_F(Programming, WriteCycleModePublishesGen2Slots)
{
    RfRun run =
        railflash({"oam", "4", fixture("oam_gen2"), "false", "false", "true"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(contains(run.output,
                         "All VRs write cycles are read and write to Dbus."));
    EXPECT_EQ(vrInfo(vrInfoObject, boardIface + "4", "Writecycles_1"),
              "s \"24\"\n");
    EXPECT_EQ(
        vrInfo(vrInfoObject + "/OAM_4", boardIface + "4.VR1", "Writecycles"),
        "s \"24\"\n");
}

TEST_F(Programming, Gen2IsProgrammedIntoItsSlots)
{
    const std::string folder = fixture("oam_gen2");
    RfRun run = railflash({"oam", "2", folder, "true", "false", "false"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // Gen2 keeps its CRC at command 0x3f, where the Gen3 tests read 0x94.
    EXPECT_EQ(board("reg get 2:2 0x5b 0x3f"), "0x55b673ed");
    EXPECT_EQ(
        railflash({"oam", "2", folder, "true", "false", "false"}).exitCode, 1);
}

TEST_F(Programming, PatchWordsGoOutWithTheirCommands)
{
    // Empties the trace, so that the positions found below come from this run.
    board("trace 2:5 0x5d clear");
    RfRun run =
        railflash({"oam", "5", fixture("oam_patch"), "true", "false", "false"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(contains(run.output, "Patch update success")) << run.output;
    std::string trace = board("trace 2:5 0x5d");
    // A trace entry shows the command and then the data with the low byte first: "w e0 34 12" is
    // the word 0x1234 sent to command 0xE0. The patch words have to lie between the two writes to
    // 0xE6.
    auto halt = trace.find("w e6 02 00");
    auto first = trace.find("w e0 34 12");
    auto second = trace.find("w e1 ab 00");
    auto commit = trace.find("w e6 0f 00");
    // npos is the largest size_t, so a missing commit would pass the order check below if it were
    // not caught here.
    ASSERT_NE(halt, std::string::npos) << trace;
    ASSERT_NE(first, std::string::npos) << trace;
    ASSERT_NE(second, std::string::npos) << trace;
    ASSERT_NE(commit, std::string::npos) << trace;
    EXPECT_LT(halt, first);
    EXPECT_LT(first, second);
    EXPECT_LT(second, commit);
}

TEST_F(Programming, MalformedFilesFailTheirVrAndWriteNothing)
{
    board("trace 2:6 0x5d clear");
    // Taken before the run, to compare the stored CRC with afterwards.
    const std::string before = board("reg get 2:6 0x5a 0x94");
    RfRun run =
        railflash({"oam", "6", fixture("malformed"), "true", "false", "false"});
    EXPECT_EQ(run.exitCode, -1) << run.output;
    // One run reports all three files, so a malformed file fails its own VR without keeping the
    // others from being looked at. Each message names the file and the line.
    for (const char* line :
         {"gen3_bad.hex, line 3: data byte 3", "gen2_bad.hex, line 1:",
          "patch_bad.txt, line 2: value does not fit in a word"})
    {
        EXPECT_TRUE(contains(run.output, line)) << line << "\n" << run.output;
    }
    EXPECT_TRUE(contains(run.output, "Slave 0x5a update failed"));
    EXPECT_TRUE(contains(run.output, "Slave 0x5b update failed"));
    EXPECT_TRUE(contains(run.output, "Slave 0x5d update failed"));
    EXPECT_TRUE(contains(run.output, "VR update failed"));
    EXPECT_EQ(board("reg get 2:6 0x5a 0x94"), before);
    // The bad patch never halted the controller.
    EXPECT_FALSE(contains(board("trace 2:6 0x5d"), "w e6 02 00"));
}

TEST_F(Programming, LastingNackFailsTheVr)
{
    board("fault 2:7 0x5a nack");
    RfRun run =
        railflash({"oam", "7", fixture("oam_gen3"), "true", "false", "false"});
    // The fault is lifted before the checks, so it does not outlast the run it is meant for.
    board("fault 2:7 0x5a clear");
    EXPECT_EQ(run.exitCode, -1) << run.output;
    EXPECT_TRUE(contains(run.output, "Slave 0x5a update failed"));
}

} // namespace
