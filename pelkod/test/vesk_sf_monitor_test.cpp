// The soft-fuse notify monitor on the simulated board: an edge of the
// notify line plays the cool-reset script on the debug chain's controller.

#include "bmc/jtag_hw.hpp"
#include "bmc/vesk_sf_monitor.hpp"
#include "board_test.hpp"
#include "control_client.hpp"
#include "debug_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace
{

using namespace std::chrono_literals;

// A log file that does not exist yet reads as an empty string, so the polling tests can call this
// before the first line is written.
std::string debugLogText()
{
    std::ifstream in(pelko::debugLogPath);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A 1P system with a one-line cool-reset script and the notify line low.
struct SoftFuseBoard : ::testing::Test
{
    SoftFuseBoard()
    {
        pelko::verbosity = 2;
        ::unlink(pelko::debugLogPath);
        std::filesystem::create_directories("/etc/zalvo-pelko/1P");
        // The 8 and the A5 of this tab-separated line come back as bits=8 and tdi=a5 in the
        // transfer the edge test looks for.
        std::ofstream("/etc/zalvo-pelko/1P/coolreset.txt") << "1\t8\tA5\t\n";
        ubbsim::control("line fault VESK_SOFT_FUSE_NOTIFY clear");
        // Starting low makes the test's first write of 1 a real edge.
        ubbsim::control("line set VESK_SOFT_FUSE_NOTIFY 0");
        ubbsim::control("jtag clear");
    }
    ~SoftFuseBoard() override
    {
        ::close(fd);
    }

    // The initialiser runs before the constructor body, so the device is already open when the
    // board is set up. A failed open leaves -1 here.
    int fd = ::open("/dev/jtag0", O_RDWR | O_CLOEXEC);
};

TEST_F(SoftFuseBoard, EachEdgePlaysTheCoolResetScript)
{
    ASSERT_GE(fd, 0);
    bmc::JtagHw jtag(fd, 5000000, false);
    bmc::VeskSfMonitor monitor(jtag);
    ASSERT_TRUE(monitor.requestGPIOEvents());
    std::thread worker([&] { monitor.scheduleEventHandler(); });
    // The edges must wait until the handler announces itself in the log, since the worker starts
    // at its own pace.
    ASSERT_TRUE(testing_board::eventually([] {
        return debugLogText().find("veskSfMonitor scheduleEventHandler()") !=
               std::string::npos;
    }));

    // One rising and one falling edge, hence two events and two plays of the script below.
    ubbsim::control("line set VESK_SOFT_FUSE_NOTIFY 1");
    ubbsim::control("line set VESK_SOFT_FUSE_NOTIFY 0");
    const std::string received = "Vesk Soft Fuse Notify Event Received\n";
    EXPECT_TRUE(testing_board::eventually([&] {
        return testing_board::occurrences(debugLogText(), received) == 2;
    })) << debugLogText();
    EXPECT_TRUE(testing_board::eventually([] {
        return testing_board::occurrences(
                   ubbsim::control("jtag log"),
                   "xfer type=1 dir=3 from=16 end=1 bits=8 tdi=a5") == 2;
    })) << ubbsim::control("jtag log");

    // The worker uses monitor and jtag by reference, so it has to be joined before they go out of
    // scope.
    monitor.stop();
    worker.join();
    // Counted again after the join, when a surplus event can no longer slip in behind the check.
    EXPECT_EQ(2u, testing_board::occurrences(debugLogText(), received));
    EXPECT_NE(std::string::npos,
              debugLogText().find("veskSfMonitor requestGPIOEvents()"));
}

TEST_F(SoftFuseBoard, MissingLineIsRefused)
{
    ubbsim::control("line fault VESK_SOFT_FUSE_NOTIFY absent");
    bmc::JtagHw jtag(fd, 5000000, false);
    bmc::VeskSfMonitor monitor(jtag);
    EXPECT_FALSE(monitor.requestGPIOEvents());
    EXPECT_NE(std::string::npos,
              debugLogText().find("Failed to request gpioLineEvent\n"));
    // The fault lives in the simulated board, not in the fixture, so it is lifted for whatever
    // runs next.
    ubbsim::control("line fault VESK_SOFT_FUSE_NOTIFY clear");
}

} // namespace
