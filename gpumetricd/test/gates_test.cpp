// The readers' gates.  An OAM that the presence register calls absent is
// never asked anything.  The temperature reader waits for sensorwatchd's
// word that its OAM has booted, not for the host driver: with every OAM
// reported not booted the die temperature is not asked for, while the
// other readers go on; a boot signal opens the gate of the OAM its path
// names, and only that one.

#include "control_client.hpp"
#include "handler_rows.hpp"
#include "power_standins.hpp"

#include <string>
#include <vector>

namespace gpumetricd_test
{
namespace
{

using testing_board::eventually;
using testing_board::occurrences;

size_t temperatureCalls()
{
    size_t calls = 0;
    for (int n = 0; n < 8; ++n)
    {
        calls += occurrences(
            ubbsim::control("gpu " + std::to_string(n) + " calllog"),
            "dravik_get_cputemp @gpumetricd");
    }
    return calls;
}

// Every OAM's temperature, in order.
std::vector<std::string> temperatures()
{
    std::vector<std::string> out;
    for (int n = 0; n < 8; ++n)
    {
        out.push_back(get(n, "cputemp"));
    }
    return out;
}

TEST_F(BoardWithoutBootwright, TemperatureWaitsForTheBootSignalOfItsOwnOam)
{
    PowerStatusStandin power("On");
    OamBootStandin boot(false);
    auto daemon = startGpumetricd();
    ASSERT_TRUE(eventually([] { return hostDriverUp(3); })) << daemon->output();
    // The models' own readings: die 45.6789, board power 750.
    for (int n = 0; n < 8; ++n)
    {
        ubbsim::control("gpu " + std::to_string(n) + " calllog clear");
    }
    const std::vector<std::string> closed(8, "i -2\n");

    // Host up, not booted: the temperature is not asked for, the rest is.
    EXPECT_EQ(closed, temperatures());
    EXPECT_EQ("i 750\n", get(3, "MaxBoardPower"));
    EXPECT_EQ(0U, temperatureCalls());

    // A path whose last character is no OAM's index changes nothing.
    auto announced = [&](const std::string& suffix, size_t times = 1) {
        const std::string line =
            "Property isOamBooted changed on interface "
            "xyz.openbmc_project.OamBoot.Status on object " +
            oamBootPath(suffix) + " in service " + boot.uniqueName() + "\n";
        return eventually([&] { return lines(*daemon, line) == times; });
    };
    boot.announce("8", true);
    ASSERT_TRUE(announced("8")) << daemon->output();
    EXPECT_EQ(closed, temperatures());
    EXPECT_EQ(0U, temperatureCalls());

    // OAM 3's signal opens OAM 3's gate alone, and closes it again.
    boot.announce("3", true);
    ASSERT_TRUE(announced("3")) << daemon->output();
    std::vector<std::string> open3 = closed;
    open3[3] = "i 45678\n";
    EXPECT_EQ(open3, temperatures());
    EXPECT_EQ(1U, temperatureCalls());
    boot.announce("3", false);
    ASSERT_TRUE(announced("3", 2)) << daemon->output();
    EXPECT_EQ("i -2\n", get(3, "cputemp"));
    EXPECT_EQ(1U, temperatureCalls());
    EXPECT_EQ(0U, lines(*daemon, "cputemp")) << daemon->output();
}

TEST_F(BoardWithoutBootwright, AnAbsentOamIsAskedNothing)
{
    // OAMs 4 to 7 read absent at the first "On"; their host drivers come up
    // all the same (the host monitor does not look at presence).
    ubbsim::control("reg force 3 0x56 0x63 0xff 0xf0");
    PowerStatusStandin power("On");
    OamBootStandin boot(true);
    auto daemon = startGpumetricd();
    ASSERT_TRUE(eventually([] { return hostDriverUp(5) && hostDriverUp(3); }))
        << daemon->output();
    ubbsim::control("gpu 5 calllog clear");
    for (const HandlerRow& row : handlerRows())
    {
        EXPECT_EQ(row.notAvailable, get(5, row.property)) << row.property;
    }
    EXPECT_EQ("i -2\n", get(5, "cputemp"));
    EXPECT_EQ("i -2\n", get(5, "CurrentCardPower"));
    EXPECT_TRUE(readerCalls(5).empty()) << ubbsim::control("gpu 5 calllog");
    // A present, booted OAM beside it reads.
    EXPECT_EQ("i 45678\n", get(3, "cputemp"));
    EXPECT_EQ(0U, lines(*daemon, "Failed to get")) << daemon->output();
    ubbsim::control("reg release 3 0x56 0x63");
}

} // namespace
} // namespace gpumetricd_test
