// The command line: refused forms end the run before any device access.

#include "cli.hpp"

#include <set>

#include <gtest/gtest.h>

namespace
{

// Calls rf::parseArgs directly, without starting a process, and checks both forms of its result. A
// refused line leaves options empty and carries a text and the place of the check that refused it;
// an accepted one fills options with normalized values. The table fixes the exact texts, and the
// plain tests cover the places and the accepted forms.
struct ArgsCase
{
    const char* name;
    std::vector<std::string> args;
    std::string error;
};

// The table runs as suite Refused/CommandLine, so the plain tests of suite CommandLine further
// down can use another fixture without a clash.
class CommandLine : public ::testing::TestWithParam<ArgsCase>
{};

TEST_P(CommandLine, IsRefusedWithItsLine)
{
    const ArgsCase& c = GetParam();
    auto parsed = rf::parseArgs(c.args);
    EXPECT_FALSE(parsed.options);
    // The whole text is compared, not a part of it, so a changed word or a stray line end fails
    // the case.
    EXPECT_EQ(parsed.error, c.error);
}

// "/" and /proc/self/status exist on any Linux system, which gives a folder and a non-folder
// without a fixture. The lambda turns the row's name into the test's name, so a row name may hold
// letters, digits and underscores but no blanks.
INSTANTIATE_TEST_SUITE_P(
    Refused, CommandLine,
    ::testing::Values(
        ArgsCase{"FiveArguments",
                 {"oam", "3", "/", "true", "false"},
                 "Invalid Number of Command line Arguments"},
        ArgsCase{"IndexNotANumber",
                 {"oam", "three", "/", "true", "false", "false"},
                 "COMMAND ERROR: board index 'three' is not a decimal "
                 "integer"},
        ArgsCase{"IndexWithTrailingText",
                 {"oam", "3x", "/", "true", "false", "false"},
                 "COMMAND ERROR: board index '3x' is not a decimal integer"},
        ArgsCase{"ReadModeInCapitals",
                 {"oam", "3", "/", "true", "false", "TRUE"},
                 "Invalid value for isOnlyReadWriteCycles. Expected 'true' "
                 "or 'false', but got 'TRUE'"},
        ArgsCase{"FolderMissing",
                 {"oam", "3", "/nonexistent/vr", "true", "false", "false"},
                 "COMMAND ERROR: This is not A directory"},
        ArgsCase{"FolderIsAFile",
                 {"oam", "3", "/proc/self/status", "true", "false", "false"},
                 "COMMAND ERROR: This is not A directory"},
        ArgsCase{"BoardInCapitals",
                 {"OAM", "3", "/", "true", "false", "false"},
                 "COMMAND ERROR: VR update support oam and ubb only"}),
    [](const auto& info) { return std::string(info.param.name); });

// The log prefix names the check that refused, not one shared line.
TEST(CommandLine, EachCheckNamesItsOwnLine)
{
    // One row for each check in turn, every one failing at a different argument.
    const std::vector<std::vector<std::string>> refused = {
        {"oam"},
        {"oam", "x", "/", "true", "false", "false"},
        {"oam", "3", "/", "true", "false", "TRUE"},
        {"oam", "3", "/nonexistent", "true", "false", "false"},
        {"OAM", "3", "/", "true", "false", "false"},
    };
    std::set<unsigned> lines;
    for (const auto& args : refused)
    {
        auto parsed = rf::parseArgs(args);
        // Searched for as a part, since the compiler may put a path before the file name.
        EXPECT_NE(std::string(parsed.errorAt.file).find("cli.cpp"),
                  std::string::npos);
        lines.insert(parsed.errorAt.line);
    }
    // The set merges equal numbers: if two of the five checks reported the same line, it would
    // hold four entries and the test would fail.
    EXPECT_EQ(lines.size(), refused.size());
}

TEST(CommandLine, AcceptedFormsGiveTheRunOptions)
{
    // A seventh argument is tolerated and has no effect, whereas five are refused. The board name
    // given in small letters comes back in capitals.
    auto parsed =
        rf::parseArgs({"oam", "8", "/", "true", "true", "false", "ignored"});
    ASSERT_TRUE(parsed.options);
    EXPECT_EQ(parsed.options->boardType, "OAM");
    EXPECT_EQ(parsed.options->index, 8); // the range is the run's to check
    EXPECT_EQ(parsed.options->mode, "update");
    EXPECT_EQ(parsed.options->smcReset, "true");

    auto read = rf::parseArgs({"ubb", "14", "/", "false", "false", "true"});
    ASSERT_TRUE(read.options);
    EXPECT_EQ(read.options->boardType, "UBB");
    EXPECT_TRUE(read.options->readCycles);
    EXPECT_EQ(read.options->modeCapital, "Read remaining write cycles");
}

} // namespace
