// The PCIe link and throttle monitors where the tests play bootwright:
// BasePowerStatus can read "Off" while the host drivers stay up, so that
// only the test's own reads reach the readers, and OAMs can read absent
// while their models answer.

#include "control_client.hpp"
#include "power_standins.hpp"
#include "process.hpp"

#include <nlohmann/json.hpp>

namespace gpumetricd_test
{
namespace
{

using namespace std::chrono_literals;
using testing_board::busctl;
using testing_board::eventually;
using testing_board::occurrences;

const std::string perfChange = "ResourceEvent.1.2.1.ResourcePerfChange";
const std::string throttleWarning =
    "ResourceEvent.1.2.1.ResourceStatusChangedWarning";
const std::string pcieMonitor = "GPU PCIe Link state monitor";
const std::string throttleMonitor = "GPU Throttle state monitor";

std::string gpu(int n, const std::string& request)
{
    return ubbsim::control("gpu " + std::to_string(n) + " " + request);
}

size_t entries(const std::string& id, const testing_board::Daemon& daemon)
{
    return testing_board::journal({"REDFISH_MESSAGE_ID=" + id,
                                   "_PID=" + std::to_string(daemon.pid())})
        .size();
}

// The host drivers up, then BasePowerStatus signalled as a value that
// names no state: both monitors suspend (power not known to be on), the
// host monitor keeps the drivers up (only the whole words move it), and
// only property reads run the readers.
class MonitorsSuspendedHostsUp : public BoardWithoutBootwright
{
  protected:
    void SetUp() override
    {
        BoardWithoutBootwright::SetUp();
        for (int n = 0; n < 8; ++n)
        {
            gpu(n, "set pci_info_2 5");
            gpu(n, "set alarms 0");
        }
        power_ = std::make_unique<PowerStatusStandin>("On");
        daemon_ = startGpumetricd();
        ASSERT_TRUE(eventually([] {
            return hostDriverUp(2) && hostDriverUp(3);
        })) << daemon_->output();
        ASSERT_TRUE(eventually([] { return get(2, "PCIeType") == "u 5\n"; }));
        ASSERT_TRUE(
            eventually([] { return get(3, "GPUThrottleState") == "u 0\n"; }));
        power_->announce("PowerOff");
        ASSERT_TRUE(eventually([this] {
            return lines(*daemon_, pcieMonitor + " suspended.") == 1 &&
                   lines(*daemon_, throttleMonitor + " suspended.") == 1;
        })) << daemon_->output();
    }
    void TearDown() override
    {
        daemon_.reset();
        power_.reset();
        for (int n = 0; n < 8; ++n)
        {
            gpu(n, "set pci_info_2 5");
            gpu(n, "set alarms 0");
        }
        BoardWithoutBootwright::TearDown();
    }

    std::unique_ptr<PowerStatusStandin> power_;
    std::unique_ptr<testing_board::Daemon> daemon_;
};

TEST_F(MonitorsSuspendedHostsUp, AbnormalReadingsWithPowerOffAreNotCounted)
{
    gpu(2, "set pci_info_2 4");
    for (int i = 0; i < 10; ++i)
    {
        EXPECT_EQ("u 5\n", get(2, "PCIeType")) << i;
    }
    EXPECT_EQ(0U, entries(perfChange, *daemon_));
    // The same readings with power on count: the monitor reports them.
    power_->announce("On");
    EXPECT_TRUE(eventually([this] {
        return entries(perfChange, *daemon_) == 1;
    })) << daemon_->output();
    EXPECT_EQ("u 4\n", get(2, "PCIeType"));
}

TEST_F(MonitorsSuspendedHostsUp, SetOfTheThrottleStateByRootAndByOthers)
{
    // A marker set by root: the next reading is stored silently.
    EXPECT_EQ(0, busctl({"set-property", vorelService, gpuPath(3),
                         valueInterface, "GPUThrottleState", "u", "65535"})
                     .exitCode);
    gpu(3, "set alarms 2");
    EXPECT_EQ("u 2\n", get(3, "GPUThrottleState"));
    EXPECT_EQ(0U, entries(throttleWarning, *daemon_));
    // Not root: refused, so the next transition is judged against 2.
    EXPECT_NE(0, common::process::run(
                     {"setpriv", "--reuid=65534", "--regid=65534",
                      "--clear-groups", "busctl", "--system", "--timeout=5",
                      "set-property", vorelService, gpuPath(3), valueInterface,
                      "GPUThrottleState", "u", "65535"})
                     .exitCode);
    gpu(3, "set alarms 3");
    EXPECT_EQ("u 3\n", get(3, "GPUThrottleState"));
    const auto found =
        testing_board::journal({"REDFISH_MESSAGE_ID=" + throttleWarning,
                                "_PID=" + std::to_string(daemon_->pid())});
    ASSERT_EQ(1U, found.size());
    EXPECT_EQ("OAM_3,throttling due to VR Hot",
              found[0].value("REDFISH_MESSAGE_ARGS", std::string()));
}

TEST_F(BoardWithoutBootwright, PowerOffAtStartLogsNeitherSuspendedNorResumed)
{
    PowerStatusStandin power("Off");
    auto daemon = startGpumetricd();
    letCyclesPass(10);
    power.announce("On");
    ASSERT_TRUE(eventually([] { return hostDriverUp(0); })) << daemon->output();
    ASSERT_TRUE(eventually([] {
        const std::string log = gpu(0, "calllog");
        return occurrences(log, "get_alarms 0 @GPU_Throttle") >= 3 &&
               occurrences(log, "get_pci_device_info 3 @GPU_PCIe") >= 3;
    })) << daemon->output();
    for (const std::string& m : {pcieMonitor, throttleMonitor})
    {
        EXPECT_EQ(1U, lines(*daemon, m + " start.\n")) << daemon->output();
        EXPECT_EQ(0U, lines(*daemon, m + " suspended.")) << daemon->output();
        EXPECT_EQ(0U, lines(*daemon, m + " resumed.")) << daemon->output();
    }
}

// OAMs 4 to 7 read absent; their models stay plugged and answer.
class HalfTheOamsAbsent : public BoardWithoutBootwright
{
  protected:
    void SetUp() override
    {
        BoardWithoutBootwright::SetUp();
        ubbsim::control("reg force 3 0x56 0x63 0xff 0xf0");
    }
    void TearDown() override
    {
        ubbsim::control("reg release 3 0x56 0x63");
        BoardWithoutBootwright::TearDown();
    }
};

TEST_F(HalfTheOamsAbsent, SkippedByTheLinkMonitorOnly)
{
    PowerStatusStandin power("On");
    // A slower clock, so that the monitors' pauses outweigh their calls.
    testing_board::Daemon daemon(
        {testing_board::buildPath("gpumetricd/gpumetricd")},
        {"UBB_TIME_SCALE=0.25"});
    ASSERT_TRUE(daemon.waitForName(vorelService, 30s)) << daemon.output();
    ASSERT_TRUE(eventually([] { return hostDriverUp(0); })) << daemon.output();
    for (int n = 0; n < 8; ++n)
    {
        gpu(n, "calllog clear");
    }
    ASSERT_TRUE(eventually(
        [] {
            return occurrences(gpu(0, "calllog"), "get_alarms 0 @GPU") >= 12;
        },
        120s));
    const std::string log = gpu(0, "calllog");
    const double pcieCycles =
        static_cast<double>(occurrences(log, "get_pci_device_info 2 @GPU"));
    const double throttleCycles =
        static_cast<double>(occurrences(log, "get_alarms 0 @GPU"));
    // Four present OAMs: 4 x 0.5 s + 1 s against 8 x 0.5 s + 1 s.
    EXPECT_GT(pcieCycles / throttleCycles, 1.3)
        << pcieCycles << " / " << throttleCycles;
    for (int n = 4; n < 8; ++n)
    {
        const std::string absent = gpu(n, "calllog");
        EXPECT_EQ(0U, occurrences(absent, "get_pci_device_info")) << absent;
        EXPECT_EQ(0U, occurrences(absent, "get_alarms")) << absent;
    }
    EXPECT_EQ("u 4294967294\n", get(5, "GPUThrottleState"));
    EXPECT_EQ("u 4294967294\n", get(5, "PCIeType"));
    EXPECT_EQ("u 0\n", get(1, "GPUThrottleState"));
}

} // namespace
} // namespace gpumetricd_test
