/*
 * Checks process::run by starting small real programs and looking at the result: whether the child
 * started, how it ended and what it wrote. The environment tests run env through childEnvironment
 * and compare its lines with what the parent set and what Options::env adds.
 */
#include "process.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

using common::process::run;

TEST(Process, CapturesOutputAndExitCode)
{
    // One line goes to each stream, and output is expected to hold both in the order they were
    // written.
    auto r = run({"sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.output, "out\nerr\n");
    EXPECT_FALSE(r.ok());
}

TEST(Process, ArgumentsAreNotInterpretedByAShell)
{
    auto r = run({"echo", "a; rm -rf /nonexistent", "$(id)"});
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.output, "a; rm -rf /nonexistent $(id)\n");
}

TEST(Process, KilledBySignalIsDecoded)
{
    // The shell expands $$ to its own pid, so it kills itself and leaves a signal instead of an
    // exit code.
    auto r = run({"sh", "-c", "kill -TERM $$"});
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.signal, SIGTERM);
}

TEST(Process, MissingProgramIsNotStarted)
{
    EXPECT_FALSE(run({"/nonexistent/program"}).started);
    EXPECT_FALSE(run({}).started);
}

TEST(Process, ExtraEnvironmentReachesTheChild)
{
    common::process::Options options;
    options.env = {"UBB_PROCESS_TEST=42"};
    auto r = run({"sh", "-c", "echo $UBB_PROCESS_TEST"}, options);
    EXPECT_EQ(r.output, "42\n");
}

// Entries of the child's environment that start with prefix, in order.
std::vector<std::string> childEnvironment(const std::string& prefix,
                                          const common::process::Options& o)
{
    // Splits at newlines, so a variable used here must not have one in its value.
    std::istringstream lines(run({"env"}, o).output);
    std::vector<std::string> found;
    for (std::string line; std::getline(lines, line);)
    {
        if (line.starts_with(prefix))
        {
            found.push_back(line);
        }
    }
    return found;
}

TEST(Process, EnvironmentEntryReplacesTheInheritedVariable)
{
    ASSERT_EQ(setenv("UBB_PROCESS_SHADOWED", "inherited", 1), 0);
    // Has the replaced variable's name as its beginning. A match that did not go up to the "="
    // would wrongly drop it.
    ASSERT_EQ(setenv("UBB_PROCESS_SHADOWED_LONGER", "kept", 1), 0);
    ASSERT_EQ(setenv("UBB_PROCESS_OTHER", "kept", 1), 0);
    common::process::Options options;
    options.env = {"UBB_PROCESS_SHADOWED=child", "UBB_PROCESS_NEW=added"};
    auto found = childEnvironment("UBB_PROCESS_", options);
    // The order in which env lists its variables does not matter here; a duplicate would still
    // show as an additional element.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{
                         "UBB_PROCESS_NEW=added", "UBB_PROCESS_OTHER=kept",
                         "UBB_PROCESS_SHADOWED=child",
                         "UBB_PROCESS_SHADOWED_LONGER=kept"}));
    EXPECT_EQ(run({"sh", "-c", "echo $UBB_PROCESS_SHADOWED"}, options).output,
              "child\n");
    // The variables were set in the test process itself and would otherwise reach the children of
    // later tests.
    unsetenv("UBB_PROCESS_SHADOWED");
    unsetenv("UBB_PROCESS_SHADOWED_LONGER");
    unsetenv("UBB_PROCESS_OTHER");
}

TEST(Process, LargeOutputIsReadCompletely)
{
    // More than the 64 KiB a Linux pipe holds by default, so one read, or waiting for the exit
    // before reading, would not be enough.
    auto r = run({"head", "-c", "300000", "/dev/zero"});
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.output.size(), 300000U);
}
