/*
 * Waits for edges on one named GPIO line and runs the cool reset after each. requestGPIOEvents()
 * has to succeed before scheduleEventHandler() is entered, because the loop waits on the line
 * requested there. The loop occupies its calling thread, and stop() ends it from another one
 * through the atomic flag.
 */
#include "bmc/vesk_sf_monitor.hpp"

#include "debug_log.hpp"

#include <exception>

namespace bmc
{

namespace
{

constexpr const char* softFuseLine = "VESK_SOFT_FUSE_NOTIFY";
// How often a wait looks at stop(); an edge is handled at once.
constexpr std::chrono::milliseconds stopCheck{100};

} // namespace

bool VeskSfMonitor::requestGPIOEvents()
{
    pelko::debugLog(2, "veskSfMonitor requestGPIOEvents()\n");
    try
    {
        line_ = gpiod::find_line(softFuseLine);
        if (!line_)
        {
            pelko::debugLog(0, "Failed to request gpioLineEvent\n");
            return false;
        }
        line_.request({"pelkod", gpiod::line_request::EVENT_BOTH_EDGES, 0});
    }
    catch (const std::exception&)
    {
        pelko::debugLog(0, "Failed to request gpioLineEvent\n");
        return false;
    }
    try
    {
        if (line_.event_get_fd() < 0)
        {
            pelko::debugLog(0, "Failed to get fd for gpioLineEvent\n");
            return false;
        }
    }
    catch (const std::exception&)
    {
        pelko::debugLog(0, "Failed to get fd for gpioLineEvent\n");
        return false;
    }
    return true;
}

void VeskSfMonitor::scheduleEventHandler()
{
    pelko::debugLog(2, "veskSfMonitor scheduleEventHandler()\n");
    // Nothing sets the flag back to true, so after stop() a later call returns without waiting.
    while (running_)
    {
        try
        {
            if (!line_.event_wait(stopCheck))
            {
                continue;
            }
            // Reading takes the edge off the queue; left there, it would make the next wait return
            // at once and run the reset again.
            line_.event_read();
        }
        catch (const std::exception&)
        {
            pelko::debugLog(0, "event handler error\n");
            return;
        }
        pelko::debugLog(1, "Vesk Soft Fuse Notify Event Received\n");
        jtag_.runCoolReset();
    }
}

} // namespace bmc
