// reportseed: runs once when the management controller is ready.  Raises
// the board-ready line to the host side, replaces the telemetry service's
// default reports with reports of the board's own sensors and records the
// boot-ready log entry.

#include "board_ready.hpp"
#include "report_log.hpp"
#include "reports.hpp"
#include "time.hpp"

int main()
{
    using namespace reportseed;
    if (!setGPIOOutput("GPU_BASE_HMC_READY", 1))
    {
        REPORT_LOG(level::error)
            << "Failed to set GPIO - GPU_BASE_HMC_READY output to high.";
        return 0;
    }
    REPORT_LOG(level::info) << "Set GPIO - GPU_BASE_HMC_READY output to high.";
    common::time::sleepFor(std::chrono::seconds(10));
    deleteDefaultReports();
    addDefaultReports();
    addBootReadyLog();
    return 0;
}
