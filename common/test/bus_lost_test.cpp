// A serving daemon whose bus daemon dies: it says so in the journal and
// ends with status 1, for its unit to restart it, instead of aborting.
// Arguments after gtest's: the daemon's program (relative to the build)
// and its bus name.

#include "board_test.hpp"

#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace
{

using namespace std::chrono_literals;
using testing_board::busctl;
using testing_board::Daemon;

std::string program;
std::string busName;

// The bus daemon's own pid, as it tells it.
int busDaemonPid()
{
    const auto r =
        busctl({"call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus", "GetConnectionUnixProcessID", "s",
                "org.freedesktop.DBus"});
    int pid = -1;
    if (r.exitCode != 0 || std::sscanf(r.output.c_str(), "u %d", &pid) != 1)
    {
        return -1;
    }
    return pid;
}

TEST(BusDaemonGone, ServingDaemonLogsTheLossAndExitsWithStatusOne)
{
    Daemon daemon({testing_board::buildPath(program)}, {"UBB_TIME_SCALE=0.05"});
    ASSERT_TRUE(daemon.waitForName(busName)) << daemon.output();
    // In its loop: it answers on its own.
    ASSERT_TRUE(testing_board::eventually([] {
        return busctl({"introspect", busName, "/"}).exitCode == 0;
    })) << daemon.output();
    const int bus = busDaemonPid();
    ASSERT_GT(bus, 1);
    ASSERT_EQ(0, kill(bus, SIGKILL));

    EXPECT_EQ(1, daemon.waitExit()) << "128 + 6: SIGABRT\n" << daemon.output();
    size_t lines = 0;
    for (const auto& entry :
         testing_board::journal({"_PID=" + std::to_string(daemon.pid())}))
    {
        const std::string message = entry.value("MESSAGE", "");
        if (message.rfind("D-Bus event loop failed: ", 0) == 0)
        {
            ++lines;
            EXPECT_EQ("3", entry.value("PRIORITY", "")) << message;
        }
    }
    EXPECT_EQ(1U, lines) << daemon.output();
}

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: %s PROGRAM BUS-NAME\n", argv[0]);
        return 2;
    }
    program = argv[1];
    busName = argv[2];
    return RUN_ALL_TESTS();
}
