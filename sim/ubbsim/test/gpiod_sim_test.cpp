// The GPIO stand-in under the real libgpiodcxx, in the board environment
// (board-up.sh preloads it): lines by name, levels shared with ubbsim,
// faults, and edge events on a pollable fd.

#include "control_client.hpp"

#include <poll.h>

#include <gpiod.hpp>

#include <chrono>
#include <system_error>

#include <gtest/gtest.h>

namespace
{

using namespace std::chrono_literals;

// The fields are consumer name, request type and flags. An output's first level is not part of
// this; it is the second argument of request().
const gpiod::line_request output{"SetGPIOOutput",
                                 gpiod::line_request::DIRECTION_OUTPUT, 0};
const gpiod::line_request input{"GetGPIOValue",
                                gpiod::line_request::DIRECTION_INPUT, 0};

// True only if the fd has an event to read within ms; a timeout, a poll error or a bare hang-up
// gives false.
bool readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

TEST(GpioStandIn, FindsBoardLinesByName)
{
    gpiod::line line = gpiod::find_line("GPU_BASE_PWR_EN");
    ASSERT_TRUE(line);
    EXPECT_EQ("gpiochip0", line.get_chip().name());
    EXPECT_EQ("GPU_BASE_PWR_EN", line.name());
    // A name that is not found gives an empty line, which tests false, and not an exception.
    EXPECT_FALSE(gpiod::find_line("NO_SUCH_LINE"));
}

TEST(GpioStandIn, OutputKeepsItsLevelAfterRelease)
{
    gpiod::line line = gpiod::find_line("GPU_BASE_PWR_GD");
    ASSERT_TRUE(line);
    line.request(output, 1);
    EXPECT_EQ("1", ubbsim::control("line get GPU_BASE_PWR_GD"));
    line.set_value(0);
    EXPECT_EQ("0", ubbsim::control("line get GPU_BASE_PWR_GD"));
    line.set_value(1);
    line.release();
    // The level belongs to the board and not to the request, so it must survive the release and be
    // what a new request reads below.
    EXPECT_EQ("1", ubbsim::control("line get GPU_BASE_PWR_GD"));

    gpiod::line again = gpiod::find_line("GPU_BASE_PWR_GD");
    again.request(input);
    EXPECT_EQ(1, again.get_value());
    again.release();
}

TEST(GpioStandIn, InputReadsWhatTheBoardDrives)
{
    gpiod::line line = gpiod::find_line("GPU_BASE_PWR_EN");
    line.request(input);
    ubbsim::control("line set GPU_BASE_PWR_EN 1");
    EXPECT_EQ(1, line.get_value());
    ubbsim::control("line set GPU_BASE_PWR_EN 0");
    EXPECT_EQ(0, line.get_value());
    line.release();

    gpiod::line low = gpiod::find_line("GPU_BASE_PWR_EN");
    low.request({"test", gpiod::line_request::DIRECTION_INPUT,
                 gpiod::line_request::FLAG_ACTIVE_LOW});
    // The board still drives 0 from the step above; active-low inverts it, so the caller sees 1.
    EXPECT_EQ(1, low.get_value());
    low.release();
}

// Looks the line up anew and requests it as an input. Returns 0, ENOENT if the lookup finds
// nothing, or the error code that the library throws. A successful request is released at once, so
// that repeated calls do not find the line busy through their own doing.
int requestError(const char* name)
{
    gpiod::line line = gpiod::find_line(name);
    if (!line)
    {
        return ENOENT;
    }
    try
    {
        line.request(input);
        line.release();
        return 0;
    }
    catch (const std::system_error& e)
    {
        return e.code().value();
    }
}

TEST(GpioStandIn, LineFaultsReachTheCaller)
{
    ubbsim::control("line busy SMC_UBB_FPGA_SPI_SEL 300");
    EXPECT_EQ(EBUSY, requestError("SMC_UBB_FPGA_SPI_SEL"));
    const auto start = std::chrono::steady_clock::now();
    // The loop condition does the work: it requests again until the 300 ms of busy time are over,
    // for at most 30 s. The check after it tells success from a timeout or another error.
    while (requestError("SMC_UBB_FPGA_SPI_SEL") == EBUSY &&
           std::chrono::steady_clock::now() - start < 30s)
    {}
    EXPECT_EQ(0, requestError("SMC_UBB_FPGA_SPI_SEL"));

    ubbsim::control("line fault SMC_UBB_FPGA_SPI_SEL request-fail");
    EXPECT_EQ(EIO, requestError("SMC_UBB_FPGA_SPI_SEL"));
    ubbsim::control("line fault SMC_UBB_FPGA_SPI_SEL absent");
    EXPECT_EQ(ENOENT, requestError("SMC_UBB_FPGA_SPI_SEL"));
    ubbsim::control("line fault SMC_UBB_FPGA_SPI_SEL clear");
    EXPECT_EQ(0, requestError("SMC_UBB_FPGA_SPI_SEL"));
}

TEST(GpioStandIn, HeldLineIsBusyForOthers)
{
    gpiod::line held = gpiod::find_line("GPU_BASE_HMC_READY");
    held.request(output, 0);
    // controlReply returns the status word as well ("ok", "error busy"), where control gives the
    // bare value.
    EXPECT_EQ("error busy",
              ubbsim::controlReply("line request GPU_BASE_HMC_READY other"));
    held.release();
    EXPECT_EQ("ok",
              ubbsim::controlReply("line request GPU_BASE_HMC_READY other"));
}

TEST(GpioStandIn, EdgesArriveOnAPollableFd)
{
    // Start from a known low level, so that the later change to 1 is a real rising edge whatever
    // an earlier test left behind.
    ubbsim::control("line set GPU_BASE_PWR_EN 0");
    gpiod::line line = gpiod::find_line("GPU_BASE_PWR_EN");
    line.request({"events", gpiod::line_request::EVENT_BOTH_EDGES, 0});
    const int fd = line.event_get_fd();
    // The request alone must not queue an event.
    EXPECT_FALSE(readable(fd, 50));

    ubbsim::control("line set GPU_BASE_PWR_EN 1");
    ASSERT_TRUE(readable(fd, 2000));
    EXPECT_EQ(gpiod::line_event::RISING_EDGE, line.event_read().event_type);
    ubbsim::control("line set GPU_BASE_PWR_EN 0");
    ASSERT_TRUE(line.event_wait(30s));
    EXPECT_EQ(gpiod::line_event::FALLING_EDGE, line.event_read().event_type);
    line.release();

    gpiod::line rising = gpiod::find_line("GPU_BASE_PWR_EN");
    rising.request({"events", gpiod::line_request::EVENT_RISING_EDGE, 0});
    // Both edges happen before the first read. Only the rising one may be queued, so the second
    // wait has to time out.
    ubbsim::control("line set GPU_BASE_PWR_EN 1");
    ubbsim::control("line set GPU_BASE_PWR_EN 0");
    ASSERT_TRUE(rising.event_wait(30s));
    EXPECT_EQ(gpiod::line_event::RISING_EDGE, rising.event_read().event_type);
    EXPECT_FALSE(rising.event_wait(100ms)) << "falling edge filtered out";
    rising.release();
}

TEST(GpioStandIn, ProgrammingPulseConfiguresTheUbbFpga)
{
    // Watch the ready line before the pulse starts; an edge that came before the request would be
    // missed.
    gpiod::line ready = gpiod::find_line("TULKA_DBREQ_L");
    ready.request({"ready", gpiod::line_request::EVENT_RISING_EDGE, 0});
    gpiod::line prog = gpiod::find_line("UBB_FPGA_PROG_B");
    // The request itself drives the line low, and set_value(1) then ends the pulse with the rising
    // edge.
    prog.request(output, 0);
    prog.set_value(1);
    prog.release();
    ASSERT_TRUE(ready.event_wait(30s));
    EXPECT_EQ(gpiod::line_event::RISING_EDGE, ready.event_read().event_type);
    ready.release();
    EXPECT_EQ("1", ubbsim::control("line get TULKA_DBREQ_L"));
}

} // namespace
