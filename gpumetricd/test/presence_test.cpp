// The OAM presence register (bus 3, 0x56, register 0x63) as the UBB FPGA
// sees gpumetricd read it: once, at the first "On", and again at every
// later "On" until a read succeeds.  Nothing else on this board uses the
// FPGA, so its trace is gpumetricd's alone.

#include "control_client.hpp"
#include "power_standins.hpp"

namespace gpumetricd_test
{
namespace
{

using testing_board::eventually;

const std::string openLine = "Failed to open the I2C3 bus.\n";
const std::string addressLine =
    "Failed to acquire bus access and/or talk to slave86.\n";
const std::string warningLine = "Failed to read OAM Present\n";

std::string fpgaTrace()
{
    return ubbsim::control("trace 3 0x56");
}

// Presence reads in the FPGA's trace (register write, then a byte read),
// -1 when it holds anything else (two reads interleaved).
int presenceReads()
{
    const std::string trace = fpgaTrace();
    const size_t writes = testing_board::occurrences(trace, "w 63");
    const size_t reads = testing_board::occurrences(trace, "r f0");
    const size_t transactions =
        trace.empty() ? 0 : testing_board::occurrences(trace, "; ") + 1;
    if (writes != reads || transactions != writes + reads)
    {
        return -1;
    }
    return static_cast<int>(writes);
}

// OAMs 4 to 7 read absent (the models stay plugged and powered).
class BoardWithHalfTheOamsAbsent : public BoardWithoutBootwright
{
  protected:
    void SetUp() override
    {
        BoardWithoutBootwright::SetUp();
        ubbsim::control("reg force 3 0x56 0x63 0xff 0xf0");
        ubbsim::control("trace 3 0x56 clear");
    }
    void TearDown() override
    {
        BoardWithoutBootwright::TearDown();
        ubbsim::control("reg release 3 0x56 0x63");
        ubbsim::control("fault 3 0x56 clear");
        ubbsim::control("bus 3 present");
    }

    // The mask gpumetricd holds, as its readers show it: OAM 5, its host
    // driver up, is read while it counts as present and answers -2 at once
    // once absent.
    static bool oam5Absent()
    {
        return hostDriverUp(5) && get(5, "MaxBoardPower") == "i -2\n";
    }
};

TEST_F(BoardWithHalfTheOamsAbsent, ReadOnceAtTheFirstOnAcrossPowerCycles)
{
    PowerStatusStandin power("Off");
    auto daemon = startGpumetricd();
    letCyclesPass(20);
    EXPECT_EQ("", fpgaTrace()) << "no access while base power is off";
    for (int cycle = 0; cycle < 2; ++cycle)
    {
        SCOPED_TRACE(cycle);
        power.announce("On");
        ASSERT_TRUE(eventually([] { return hostDriverUp(5); }))
            << daemon->output();
        EXPECT_TRUE(oam5Absent());
        EXPECT_EQ("i 750\n", get(1, "MaxBoardPower"));
        power.announce("Off");
        ASSERT_TRUE(eventually([] { return !hostDriverUp(5); }));
        letCyclesPass(10);
    }
    EXPECT_EQ(1, presenceReads()) << fpgaTrace();
    EXPECT_EQ(0U, lines(*daemon, warningLine));
}

TEST_F(BoardWithHalfTheOamsAbsent, FailedReadKeepsEveryOamAndIsTriedAtTheNextOn)
{
    struct Case
    {
        const char* fault;
        const char* repair;
        bool opens; // the bus opens; only the address step fails
    };
    const Case cases[] = {
        {"bus 3 missing", "bus 3 present", false},
        {"fault 3 0x56 nack", "fault 3 0x56 nack 0", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.fault);
        ubbsim::control("trace 3 0x56 clear");
        ubbsim::control(c.fault);
        PowerStatusStandin power("On");
        auto daemon = startGpumetricd();
        // The monitors see "On" every cycle and try again each time.
        ASSERT_TRUE(eventually([&] {
            return lines(*daemon, warningLine) >= 3;
        })) << daemon->output();
        ASSERT_TRUE(eventually([] { return hostDriverUp(5); }))
            << daemon->output();
        EXPECT_EQ("i 750\n", get(5, "MaxBoardPower")) << "all OAMs present";
        EXPECT_EQ("", fpgaTrace()) << "nothing sent";
        ubbsim::control(c.repair);
        EXPECT_TRUE(eventually(oam5Absent)) << daemon->output();
        // Read once more, then no longer: every attempt had its lines.
        letCyclesPass(20);
        EXPECT_EQ(1, presenceReads()) << fpgaTrace();
        const size_t warnings = lines(*daemon, warningLine);
        EXPECT_EQ(warnings, lines(*daemon, addressLine));
        EXPECT_EQ(c.opens ? 0U : warnings, lines(*daemon, openLine));
    }
}

} // namespace
} // namespace gpumetricd_test
