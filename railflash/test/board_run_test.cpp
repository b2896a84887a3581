// railflash against the simulated board: command-line and configuration
// errors, the OAM selection, and regulators that do not answer.

#include "board_fixture.hpp"

#include <fstream>

namespace
{

using namespace rftest;

// Every test here starts the real railflash through the helpers of board_fixture.hpp and judges it
// from outside: by exit code, by output text and by what the simulated board recorded. A test
// first brings the board into a known state (a register value, an emptied trace, a fault), then
// runs the tool, then reads registers or traces back, so the order of those requests is part of
// the test. Folders come from fixture(), which makes a fresh copy under /tmp, so a test may
// rewrite or delete vr_config.json without touching the source tree.
class Railflash : public BoardTest
{};

TEST_F(Railflash, RefusedCommandLinesTouchNoDevice)
{
    const std::string folder = fixture("absent_vr");
    // Each row spoils one thing in an otherwise accepted line: a missing argument, wrong capitals,
    // a folder that does not exist, an index that is no number, or an index just outside 0 to 7 on
    // either side.
    const std::vector<std::vector<std::string>> refused = {
        {"oam", "3", folder, "true", "false"},
        {"oam", "3", folder, "true", "false", "TRUE"},
        {"OAM", "3", folder, "true", "false", "false"},
        {"oam", "3", folder + "/none", "true", "false", "false"},
        {"oam", "x", folder, "true", "false", "false"},
        {"oam", "8", folder, "true", "false", "false"},
        {"oam", "-1", folder, "true", "false", "false"},
    };
    for (const auto& args : refused)
    {
        // Both traces are emptied inside the loop, so each row is judged by its own traffic; a
        // trace left from the row before would fail the wrong case.
        board("trace 3 0x56 clear");
        board("trace 2 0x70 clear");
        RfRun run = railflash(args);
        // RfRun narrows the exit status to a signed byte, so a process status of 255 is compared
        // here as -1.
        EXPECT_EQ(run.exitCode, -1) << run.output;
        EXPECT_EQ(board("trace 3 0x56"), "") << args[1];
        EXPECT_EQ(board("trace 2 0x70"), "") << args[1];
    }
    // The loop checks exit codes alone, so index 8 is run once more for its text. The parser
    // itself accepts 8 (see cli_test.cpp), which makes this the run's own range check.
    RfRun range = railflash({"oam", "8", folder, "true", "false", "false"});
    EXPECT_TRUE(contains(range.output, "COMMAND ERROR: OAM vr update support "
                                       "from OAM0 to OAM7"));
}

TEST_F(Railflash, UnreadableMuxControlEndsTheRunWithoutAWrite)
{
    // A known value goes in before the fault is set, so the last check can show that the failed
    // run left it as it was.
    board("reg set 3 0x56 0x10 0x5d");
    board("trace 3 0x56 clear");
    board("fault 3 0x56 read-error");
    RfRun run =
        railflash({"oam", "3", fixture("absent_vr"), "true", "false", "false"});
    EXPECT_EQ(run.exitCode, -1);
    EXPECT_TRUE(contains(run.output, "Fail to read OAM multiplexer control"));
    // Only the register pointer was written, never a value.
    EXPECT_FALSE(contains(board("trace 3 0x56"), "w 10 ")) << run.output;
    // Cleared here so that the register is read back with no fault set; TearDown clears it again
    // for a test that ends early.
    board("fault 3 0x56 clear");
    EXPECT_EQ(board("reg get 3 0x56 0x10"), "0x5d");
}

TEST_F(Railflash, SelectionPulsesBit1AndKeepsTheOtherBits)
{
    // 0x5f has bit 1 set. Clearing that bit gives 0x5d and setting it again gives 0x5f, so a
    // correct pulse shows up as exactly these two writes, and a lost neighbour bit would change
    // one of them.
    board("reg set 3 0x56 0x10 0x5f");
    board("trace 3 0x56 clear");
    RfRun run = railflash(
        {"oam", "3", fixture("absent_vr"), "false", "false", "false"});
    std::string trace = board("trace 3 0x56");
    auto low = trace.find("w 10 5d");
    auto high = trace.find("w 10 5f");
    ASSERT_NE(low, std::string::npos) << trace;
    // Checked apart from the order below, because a missing second write gives npos, the largest
    // value, and "low < high" would still hold.
    EXPECT_NE(high, std::string::npos) << trace;
    EXPECT_LT(low, high);
    EXPECT_TRUE(contains(run.output, "Flip to OAM 3")) << run.output;
    // OAM 3 is selected as a single bit: 1 << 3 = 0x08.
    EXPECT_EQ(board("reg get 2 0x70 0"), "0x08");
}

// What one pair of switches must lead to for a regulator that does not answer. The two switches
// are kept as text because they go to the command line unchanged; lastLine and vrLine are looked
// for anywhere in the output, so their position is not tested.
struct VerdictCase
{
    std::string updateEnabled;
    std::string smcReset;
    int exitCode;
    std::string lastLine;
    std::string vrLine;
};

TEST_F(Railflash, AbsentRegulatorByCase)
{
    const std::vector<VerdictCase> cases = {
        {"true", "false", -1, "VR update failed", "Slave 0x3a update failed"},
        {"true", "true", 14, "Skip VR update due to SMC reset",
         "Device at Slave 0x3a is not updatable."},
        {"false", "false", 15, "VR update is disabled",
         "Device at Slave 0x3a is not updatable. VR update is disabled"},
    };
    // One copy serves all rows, so the verdicts differ by the switches alone and not by the
    // configuration.
    const std::string folder = fixture("absent_vr");
    for (const auto& c : cases)
    {
        RfRun run = railflash(
            {"oam", "3", folder, c.updateEnabled, c.smcReset, "false"});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_TRUE(contains(run.output, c.lastLine)) << run.output;
        EXPECT_TRUE(contains(run.output, c.vrLine)) << run.output;
        // Expected in every row: the regulator is addressed even when the update is disabled or
        // skipped, and only the verdict drawn from the failure changes.
        EXPECT_TRUE(
            contains(run.output, "Write to DMA Address Register failed"))
            << run.output;
    }
}

TEST_F(Railflash, BadRecordsEndTheRun)
{
    RfRun missing = railflash(
        {"ubb", "14", fixture("missing_key"), "true", "false", "false"});
    EXPECT_EQ(missing.exitCode, -1);
    EXPECT_TRUE(contains(missing.output,
                         "Json file doesnt have CRC value.Updateaborted."));
    RfRun escape =
        railflash({"oam", "3", fixture("bad_name"), "true", "false", "false"});
    EXPECT_EQ(escape.exitCode, -1);
    EXPECT_TRUE(contains(escape.output, "is not a file name inside the VR "
                                        "config folder"))
        << escape.output;
    // The file name is refused before the update is announced, so a name that leads out of the
    // folder never gets as far as programming.
    EXPECT_FALSE(contains(escape.output, "Starting vr update"));
}

// A VR configuration folder whose vr_config.json holds text.
std::string folderWith(const std::string& text)
{
    // Starting from the absent_vr copy keeps the other files of that fixture in place; just the
    // configuration is replaced.
    std::string folder = fixture("absent_vr");
    // The stream is a temporary: it truncates the copied file and is closed at the end of this
    // statement, so the text is complete on disk before railflash is started.
    std::ofstream(folder + "/vr_config.json") << text;
    return folder;
}

TEST_F(Railflash, RecordLinesComeInTheirOrder)
{
    // The record lacks both the update type and Name. The first has a default and the second ends
    // the run, so the output must hold both lines, with the default reported first.
    RfRun run = railflash({"ubb", "14",
                           folderWith(R"({"VRConfigs": [{"SlaveAddress": "0x3A",
             "Model": "RAA229620", "CRC": "0x1", "ConfigFile": "gen3.hex",
             "Processor": "UBB"}]})"),
                           "true", "false", "false"});
    EXPECT_EQ(run.exitCode, -1);
    const auto defaulted =
        run.output.find("Json file doesnt have Update type. Taking default "
                        "value");
    const auto noName = run.output.find("Json file doesnt have Name.");
    ASSERT_NE(defaulted, std::string::npos) << run.output;
    ASSERT_NE(noName, std::string::npos) << run.output;
    EXPECT_LT(defaulted, noName);
}

TEST_F(Railflash, AddressWithoutDigitsIsRefusedBeforeTheBus)
{
    // The first two have no hexadecimal digit after the prefix. The last two are numbers but no
    // usable 7-bit device address: 0x00 is the general call and 0x78 is the first of the reserved
    // addresses at the top.
    for (const char* address : {"0x", "0xZZ", "0x00", "0x78"})
    {
        RfRun run = railflash(
            {"ubb", "14",
             folderWith(std::string(R"({"VRConfigs": [{"SlaveAddress": ")") +
                        address + R"(", "Model": "RAA229620", "CRC": "0x1",
                 "ConfigFile": "gen3.hex", "Processor": "UBB",
                 "Name": "VDD"}]})"),
             "true", "false", "false"});
        EXPECT_EQ(run.exitCode, -1) << address;
        EXPECT_TRUE(contains(run.output, "Json file has an invalid "
                                         "SlaveAddress value.Update aborted."))
            << run.output;
        EXPECT_FALSE(contains(run.output, "Starting vr update")) << address;
    }
}

// The prefix names the source file and line of each line, never the tool.
TEST_F(Railflash, PrefixNamesTheWritingSource)
{
    RfRun args = railflash({"oam"});
    EXPECT_TRUE(contains(args.output, "railflash \"cli.cpp\":")) << args.output;
    RfRun record = railflash(
        {"ubb", "14", fixture("missing_key"), "true", "false", "false"});
    EXPECT_TRUE(contains(record.output, "railflash \"vr_config.cpp\":"))
        << record.output;
    EXPECT_FALSE(contains(record.output, "\"railflash\":")) << record.output;
}

// vr_config.json that cannot be read as a file ends the run with a line,
// not a signal.
TEST_F(Railflash, ConfigurationThatIsAFolder)
{
    std::string folder = fixture("absent_vr");
    std::filesystem::remove(folder + "/vr_config.json");
    // A folder takes the file's name, so the path exists and a plain existence check would pass;
    // the failure comes from reading it.
    std::filesystem::create_directory(folder + "/vr_config.json");
    RfRun run = railflash({"ubb", "14", folder, "true", "false", "false"});
    EXPECT_EQ(run.exitCode, -1);
    EXPECT_TRUE(contains(run.output, "vr_config.json cannot be read"))
        << run.output;
    EXPECT_TRUE(contains(run.output, "Update Aborted.")) << run.output;
}

TEST_F(Railflash, FolderWithoutConfiguration)
{
    std::string folder = fixture("absent_vr");
    std::filesystem::remove(folder + "/vr_config.json");
    // The last argument asks for the write cycles, so the closing line must name that mode rather
    // than the update.
    RfRun run = railflash({"ubb", "14", folder, "true", "false", "true"});
    EXPECT_EQ(run.exitCode, -1);
    EXPECT_TRUE(contains(run.output,
                         "No vr_config.json file found in VR config folder"));
    EXPECT_TRUE(contains(run.output, "Read remaining write cycles Aborted."));
}

} // namespace
