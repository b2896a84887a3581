// From per-VR results to result lines and the exit value.

#include "levels.hpp"
#include "verdict.hpp"

#include <gtest/gtest.h>

namespace
{

using rf::RunCase;

// Checks how the results of single VRs turn into log lines and the exit value of a run.
// runCaseOf() picks the kind of run from the flags, resultLine() words the outcome of one VR for
// that kind, and Verdict takes the results one by one through add() before summary() gives the
// closing lines and the exit value. In a programming run 0 means programmed, 1 up to date, -2 out
// of write cycles and another negative number failed.
struct VerdictCase
{
    const char* name;
    RunCase runCase;
    std::vector<int> results;
    int exitCode;
    std::vector<std::string> lines;
};

class RunVerdict : public ::testing::TestWithParam<VerdictCase>
{};

const std::string powerCycle =
    "********POWER-CYCLE OAM_3P3V FOR VR TO USE NEW CONFIGURATION********";

TEST_P(RunVerdict, EndsWithItsLinesAndExitValue)
{
    const VerdictCase& c = GetParam();
    rf::Verdict verdict(c.runCase);
    for (int r : c.results)
    {
        verdict.add(r);
    }
    auto summary = verdict.summary();
    EXPECT_EQ(summary.exitCode, c.exitCode);
    // Only the texts are compared; the level of a closing line is not checked here.
    std::vector<std::string> lines;
    for (const auto& [level, text] : summary.lines)
    {
        lines.push_back(text);
    }
    EXPECT_EQ(lines, c.lines);
}

// In a programming run a failure outweighs everything, and a later 1 does not hide it. Next comes
// -2, then 0, and the exit value is 1 only if nothing was programmed: {1, 1, 0} gives 0, {0, -2,
// 1} gives -2. The SMC reset and disabled cases end with 14 and 15 even though a result is -1. A
// run without VRs exits with 1 when programming but with 0 when reading cycles, and a failed read
// adds no closing line.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunVerdict,
    ::testing::Values(
        VerdictCase{"NoVr",
                    RunCase::programming,
                    {},
                    1,
                    {"All VRs won't be programmed since CRC matches"}},
        VerdictCase{"AllUpToDate",
                    RunCase::programming,
                    {1, 1},
                    1,
                    {"All VRs won't be programmed since CRC matches"}},
        VerdictCase{"OneProgrammed",
                    RunCase::programming,
                    {1, 1, 0},
                    0,
                    {powerCycle, ""}},
        VerdictCase{"OutOfCycles",
                    RunCase::programming,
                    {0, -2, 1},
                    -2,
                    {powerCycle, "VR update successfull ,but some VR's are "
                                 "out of write cycles"}},
        VerdictCase{"OnlyOutOfCycles",
                    RunCase::programming,
                    {1, -2, 1},
                    -2,
                    {powerCycle, "VR update successfull ,but some VR's are "
                                 "out of write cycles"}},
        VerdictCase{"OneFailed",
                    RunCase::programming,
                    {0, -1},
                    -1,
                    {"VR update failed"}},
        VerdictCase{"FailedThenUpToDate",
                    RunCase::programming,
                    {-1, 1},
                    -1,
                    {"VR update failed"}},
        VerdictCase{"SmcReset",
                    RunCase::smcReset,
                    {0, -1},
                    14,
                    {"Skip VR update due to SMC reset"}},
        VerdictCase{
            "Disabled", RunCase::disabled, {-1}, 15, {"VR update is disabled"}},
        VerdictCase{"CyclesRead",
                    RunCase::readCycles,
                    {0, 0},
                    0,
                    {"All VRs write cycles are read and write to Dbus."}},
        VerdictCase{"CyclesNotRead", RunCase::readCycles, {0, -1}, -1, {}},
        VerdictCase{"NoVrReadMode",
                    RunCase::readCycles,
                    {},
                    0,
                    {"All VRs write cycles are read and write to Dbus."}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunCaseOf, FollowsTheFlags)
{
    // The first two flags are compared as text, so "yes" is neither "true" nor "false" and
    // disables the update. The third takes precedence: the same "true", "false" that programs here
    // reads cycles once it is set.
    EXPECT_EQ(rf::runCaseOf("true", "false", false), RunCase::programming);
    EXPECT_EQ(rf::runCaseOf("true", "true", false), RunCase::smcReset);
    EXPECT_EQ(rf::runCaseOf("true", "yes", false), RunCase::disabled);
    EXPECT_EQ(rf::runCaseOf("false", "false", false), RunCase::disabled);
    EXPECT_EQ(rf::runCaseOf("true", "false", true), RunCase::readCycles);
}

struct LineCase
{
    RunCase runCase;
    int result;
    unsigned level;
    // Set in the table below just for the two "not updatable" outcomes.
    bool deviceAt;
    std::string text;
};

class ResultLines : public ::testing::TestWithParam<LineCase>
{};

TEST_P(ResultLines, NameTheOutcome)
{
    const LineCase& c = GetParam();
    auto line = rf::resultLine(c.runCase, c.result);
    EXPECT_EQ(line.level, c.level);
    EXPECT_EQ(line.deviceAt, c.deviceAt);
    EXPECT_EQ(line.text, c.text);
}

// Each text starts with a blank because it follows the device, as in "Slave 0x5a update success".
// When programming, -2 has its own text and -7 stands for the other failures. Result 0 is logged
// as information only if the run did its work; after an SMC reset or with updates disabled it is
// logged as an error, since the update was skipped.
INSTANTIATE_TEST_SUITE_P(
    Table, ResultLines,
    ::testing::Values(
        LineCase{RunCase::programming, 0, rf::lvlInfo, false,
                 " update success"},
        LineCase{RunCase::programming, -2, rf::lvlErr, false,
                 " is out of write cycles"},
        LineCase{RunCase::programming, -7, rf::lvlErr, false, " update failed"},
        LineCase{RunCase::smcReset, 0, rf::lvlErr, false,
                 " is up-to-date. Skip VR update due to SMC reset"},
        LineCase{RunCase::smcReset, -1, rf::lvlErr, true, " is not updatable."},
        LineCase{RunCase::disabled, 0, rf::lvlErr, false,
                 " is out-of-date. VR update is disabled"},
        LineCase{RunCase::disabled, -1, rf::lvlErr, true,
                 " is not updatable. VR update is disabled"},
        LineCase{RunCase::readCycles, 0, rf::lvlInfo, false,
                 " reads write cycles and writes them to Dbus."},
        LineCase{RunCase::readCycles, -1, rf::lvlErr, false,
                 " did not read write cycles and write to Dbus."}));

} // namespace
