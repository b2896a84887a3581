// The board's own gpumetricd on a healthy board: every link at its rated
// speed and width, no throttle cause, and so no entry of either monitor.

#include "board_test.hpp"
#include "control_client.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace
{

using namespace std::chrono_literals;
using testing_board::eventually;
using testing_board::occurrences;

// Returns busctl's whole output, type letter and newline included, so callers compare with text
// such as "u 16\n". The exit code is not looked at: a failed read shows only as text that differs.
std::string gpuProperty(int n, const std::string& property)
{
    return testing_board::busctl(
               {"get-property", "xyz.openbmc_project.VorelService",
                "/xyz/openbmc_project/Vorel/GPU" + std::to_string(n),
                "xyz.openbmc_project.Sensor.Value", property})
        .output;
}

TEST(MainRoad, QuietLinksAndNoThrottle)
{
    // One driver still down fails the whole poll, which then starts again from GPU 0.
    ASSERT_TRUE(eventually(
        [] {
            for (int n = 0; n < 8; ++n)
            {
                if (gpuProperty(n, "HostDriverStatus") != "b true\n")
                {
                    return false;
                }
            }
            return true;
        },
        120s));
    // Several cycles of both monitors on every GPU.
    for (int n = 0; n < 8; ++n)
    {
        // Drops the calls logged during start-up, so the counts below come from cycles run with
        // all host drivers up.
        ubbsim::control("gpu " + std::to_string(n) + " calllog clear");
    }
    ASSERT_TRUE(eventually(
        [] {
            for (int n = 0; n < 8; ++n)
            {
                const std::string log =
                    ubbsim::control("gpu " + std::to_string(n) + " calllog");
                // The name after @ keeps other callers' reads out of the count. Counts of 3 and 2
                // still poll again.
                if (occurrences(log, "get_alarms 0 @GPU_Throttle") < 3 ||
                    occurrences(log, "get_pci_device_info 3 @GPU_PCIe") < 3)
                {
                    return false;
                }
            }
            return true;
        },
        120s));
    // Checked only after those cycles, since an empty journal proves nothing before the monitors
    // have run. Without a _PID match, entries from any process count.
    for (const char* id : {"ResourceEvent.1.2.1.ResourcePerfChange",
                           "ResourceEvent.1.2.1.ResourceStatusChangedWarning",
                           "ResourceEvent.1.2.1.ResourceStatusChangedOK"})
    {
        EXPECT_EQ(0U, testing_board::journal(
                          {std::string("REDFISH_MESSAGE_ID=") + id})
                          .size())
            << id;
    }
    for (int n = 0; n < 8; ++n)
    {
        // An absent OAM would answer "u 4294967294" for its type, so 5 rules that out too.
        EXPECT_EQ("u 5\n", gpuProperty(n, "PCIeType")) << n;
        EXPECT_EQ("u 16\n", gpuProperty(n, "PCIeLinkWidth")) << n;
        EXPECT_EQ("u 0\n", gpuProperty(n, "GPUThrottleState")) << n;
    }
}

} // namespace
