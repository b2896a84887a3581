// The PCIe link and throttle monitors as far as they are built: the loop
// head with its base power query and its suspended and resumed lines.  The
// full monitors replace this file.

#include "host_status.hpp"
#include "log.hpp"
#include "monitors.hpp"
#include "power_state.hpp"
#include "time.hpp"

#include <string>

namespace gpumetricd
{

namespace
{

[[noreturn]] void loopHead(const std::string& name)
{
    setThreadName(name.c_str());
    GM_LOG(6) << name << " start.";
    bool firstCycle = true;
    bool wasOn = false;
    while (true)
    {
        if (queryBasePowerStatus() == 1)
        {
            if (!firstCycle && !wasOn)
            {
                GM_LOG(6) << name << " resumed.";
            }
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

} // namespace

void* pcieLinkMonitorThread(void*)
{
    loopHead("GPU PCIe Link state monitor");
}

void* throttleMonitorThread(void*)
{
    loopHead("GPU Throttle state monitor");
}

} // namespace gpumetricd
