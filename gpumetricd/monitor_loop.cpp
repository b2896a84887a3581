// The loop of the PCIe link and throttle monitors, and their entries.

#include "host_status.hpp"
#include "log.hpp"
#include "monitors.hpp"
#include "power_state.hpp"
#include "time.hpp"

#include <string>

namespace gpumetricd
{

// Never returns, so it needs a thread of its own. The work runs on that thread, which makes the
// period one second plus the time poweredCycle takes.
void runPowerGatedMonitor(const char* name,
                          const std::function<void()>& poweredCycle)
{
    setThreadName(name);
    GM_LOG(6) << name << " start.";
    bool firstCycle = true;
    bool wasOn = false;
    while (true)
    {
        // Asks for the power state anew in each cycle; an undetermined answer counts as not
        // powered.
        if (queryBasePowerStatus() == 1)
        {
            if (!firstCycle && !wasOn)
            {
                GM_LOG(6) << name << " resumed.";
            }
            poweredCycle();
            wasOn = true;
        }
        else if (wasOn)
        {
            GM_LOG(6) << name << " suspended. Waiting for base power on.";
            wasOn = false;
            firstCycle = false;
        }
        common::time::sleepFor(std::chrono::seconds(1));
    }
}

void writeEvent(const MonitorEvent& event)
{
    // The name completes the message id, as in "ResourceEvent.1.2.1.ResourcePerfChange", and the
    // arguments travel as one comma-separated text.
    Logger(event.level, "../gpumetricd", __LINE__, false, true, true,
           "ResourceEvent.1.2.1." + event.name, event.args, "", "")
        << event.message;
}

} // namespace gpumetricd
