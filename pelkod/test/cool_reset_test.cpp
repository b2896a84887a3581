// The cool-reset playback on the simulated board's JTAG controller: each
// script line against what the controller model saw.

#include "bmc/jtag_hw.hpp"
#include "control_client.hpp"
#include "debug_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

// Plays each script row through a new JtagHw on /dev/jtag0 and judges it by what it leaves behind:
// the entries the simulated controller reports, the time taken and, for refused lines, text in the
// debug log. play clears the controller's log just before the playback, so controllerLog
// afterwards returns the entries of one row. Transfers and state changes are filtered into
// separate lists, so the order between the two kinds is not compared. The descriptor and the debug
// log are shared by all rows of a test.
std::vector<std::string> controllerLog()
{
    const std::string text = ubbsim::control("jtag log");
    std::vector<std::string> entries;
    size_t at = 0;
    while (at < text.size())
    {
        size_t end = text.find(" | ", at);
        if (end == std::string::npos)
        {
            // The last entry has no separator behind it. It runs to the end of the text, and the
            // step of 3 then carries at past the size, which ends the loop.
            end = text.size();
        }
        entries.push_back(text.substr(at, end - at));
        at = end + 3;
    }
    return entries;
}

std::vector<std::string> only(const std::vector<std::string>& log,
                              const std::string& kind)
{
    std::vector<std::string> out;
    for (const auto& e : log)
    {
        // A search that may start only at position 0 is a prefix test: "xfer" inside a later field
        // does not match.
        if (e.rfind(kind, 0) == 0)
        {
            out.push_back(e);
        }
    }
    return out;
}

std::string debugLogText()
{
    std::ifstream in(pelko::debugLogPath);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The debug chain's controller opened as start-up opens it.
struct CoolResetOnTheBoard : ::testing::Test
{
    CoolResetOnTheBoard()
    {
        // The log file is removed as well, so text from an earlier run cannot satisfy a row's
        // logged check.
        pelko::verbosity = 1;
        ::unlink(pelko::debugLogPath);
    }
    ~CoolResetOnTheBoard() override
    {
        ::close(fd);
    }

    // Plays the script on the chain; the real time it took.
    std::chrono::steady_clock::duration play(const std::string& script)
    {
        // Built before the log is cleared, so anything its construction does to the controller
        // stays out of the row's entries.
        bmc::JtagHw jtag(fd, 5000000, false);
        ubbsim::control("jtag clear");
        std::FILE* f =
            fmemopen(const_cast<char*>(script.data()), script.size(), "r");
        const auto t0 = std::chrono::steady_clock::now();
        jtag.playCoolReset(f);
        const auto took = std::chrono::steady_clock::now() - t0;
        std::fclose(f);
        return took;
    }

    int fd = ::open("/dev/jtag0", O_RDWR | O_CLOEXEC);
};

TEST_F(CoolResetOnTheBoard, ScriptLines)
{
    ASSERT_GE(fd, 0);
    // 600 bits are 75 bytes, and the loop supplies all 75, so the line is refused for its width
    // and not for missing data.
    std::string wide = "1\t600\t";
    for (int i = 0; i < 75; ++i)
    {
        wide += "ff\t";
    }
    struct Row
    {
        const char* name;
        std::string script;
        std::vector<std::string> xfers;
        std::vector<std::string> resets;
        int waitMs;
        const char* logged;
    };
    // In the first two rows tdo is tdi moved up one bit within the scan: a5 gives 4a, and the 12
    // bits 0xC34, sent as 34 0c, give 0x868, read as 68 08.
    const Row rows[] = {
        {"one DR byte",
         "1\t8\tA5\t\n",
         {"xfer type=1 dir=3 from=16 end=1 bits=8 tdi=a5 tdo=4a"},
         {},
         0,
         nullptr},
        {"IR of 12 bits",
         "0\t12\t34\t0C\t\n",
         {"xfer type=0 dir=3 from=16 end=1 bits=12 tdi=340c tdo=6808"},
         {},
         0,
         nullptr},
        {"wait", "3\t250\t\n", {}, {}, 250, nullptr},
        {"TAP reset",
         "2\t0\t\n",
         {},
         {"state reset=1 from=16 end=0 tck=10"},
         0,
         nullptr},
        {"unknown operation",
         "7\t1\t\n",
         {},
         {},
         0,
         "Unrecognized Operation\n"},
        {"line wider than the buffers",
         wide + "\n",
         {},
         {},
         0,
         "Unrecognized Operation: 600 bits\n"},
        // After the reset the chain answers its IDCODE (low byte 0x4f).
        {"several lines",
         "2\t0\t\n3\t5\t\n1\t8\t01\t\n",
         {"xfer type=1 dir=3 from=16 end=1 bits=8 tdi=01 tdo=4f"},
         {"state reset=1 from=16 end=0 tck=10"},
         5,
         nullptr},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        const auto took = play(row.script);
        const auto log = controllerLog();
        EXPECT_EQ(only(log, "xfer"), row.xfers);
        EXPECT_EQ(only(log, "state"), row.resets);
        // The waits run on the clock scaled by the test's 0.1.
        EXPECT_GE(took, std::chrono::microseconds(row.waitMs * 100 * 9 / 10));
        // For the 250 ms row the lower bound is 250 * 100 * 9 / 10 = 22500 us, a tenth below the
        // scaled 25 ms. This upper bound is loose and catches only a gross overrun.
        EXPECT_LT(took, std::chrono::seconds(10));
        if (row.logged != nullptr)
        {
            EXPECT_NE(debugLogText().find(row.logged), std::string::npos);
        }
    }
}

} // namespace
