#include "process.hpp"

#include <signal.h>

#include <gtest/gtest.h>

using common::process::run;

TEST(Process, CapturesOutputAndExitCode)
{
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

TEST(Process, LargeOutputIsReadCompletely)
{
    auto r = run({"head", "-c", "300000", "/dev/zero"});
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.output.size(), 300000U);
}
