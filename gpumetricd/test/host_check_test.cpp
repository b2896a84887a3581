// A read that fails, and whose own host status check fails too: the
// check's failure is told apart from the host monitor's calls, which the
// GPU model keeps answering.

#include "control_client.hpp"
#include "power_standins.hpp"

namespace gpumetricd_test
{
namespace
{

using testing_board::eventually;
using testing_board::occurrences;

TEST_F(BoardWithoutBootwright, ReadWhoseHostCheckFailsLogsAndChangesNothing)
{
    PowerStatusStandin power("On");
    auto daemon = startGpumetricd();
    ASSERT_TRUE(eventually([] { return hostDriverUp(3); })) << daemon->output();
    // Only the main thread's calls fail: the host monitor sees the host up.
    ubbsim::control("gpu 3 fault fail get_max_board_power");
    ubbsim::control("gpu 3 fault fail get_host_status @gpumetricd");
    ubbsim::control("gpu 3 calllog clear");
    EXPECT_EQ("i -2\n", get(3, "MaxBoardPower"));
    EXPECT_EQ("i -2\n", get(3, "MaxBoardPower"));
    const std::string log = ubbsim::control("gpu 3 calllog");
    EXPECT_EQ(2U, occurrences(log, "get_max_board_power @gpumetricd")) << log;
    EXPECT_EQ(2U, occurrences(log, "get_host_status @gpumetricd")) << log;
    // The monitor goes on answering for ten more cycles: still up.
    ASSERT_TRUE(eventually([] {
        return occurrences(ubbsim::control("gpu 3 calllog"),
                           "get_host_status @Vorel_Host_stat") >= 10;
    }));
    EXPECT_TRUE(hostDriverUp(3));
    EXPECT_EQ(0U, lines(*daemon, "Failed to get OAM3 max board power"));
    EXPECT_EQ(0U, lines(*daemon, "OAM_3 Vorel host status is disabled."));
    EXPECT_EQ(1U, lines(*daemon, "OAM_3 Vorel host status is enabled."));
}

} // namespace
} // namespace gpumetricd_test
