/*
 * Polls base power and turns it into the basePowerSettling flag; the VR telemetry start-up does
 * nothing.
 */
#include "pending_subsystems.hpp"

#include "logging.hpp"
#include "queries.hpp"
#include "reading_store.hpp"
#include "time.hpp"

#include <string>

namespace sensorwatchd
{

using namespace std::chrono_literals;

void initVrTelemetry() {}

void* UBB_Task(void* /*unused*/)
{
    Logger(6, __FILE__, __LINE__, true, false, true, "", "", "", "")
        << "UBB_Task thread has started";
    while (true)
    {
        base_pwr_status = getBasePowerStatus(false);
        while (base_pwr_status != 1)
        {
            common::time::sleepFor(1s);
            base_pwr_status = getBasePowerStatus(false);
        }
        common::time::sleepFor(10s);
        basePowerSettling = 0;
        // Any state other than 1 ends this loop, so -1 (not known) also sets the flag again and
        // costs a new 10 s wait after the next 1.
        while (base_pwr_status == 1)
        {
            common::time::sleepFor(1s);
            base_pwr_status = getBasePowerStatus(false);
        }
        basePowerSettling = 1;
    }
    return nullptr;
}

} // namespace sensorwatchd
