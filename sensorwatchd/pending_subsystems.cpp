#include "pending_subsystems.hpp"

#include "logging.hpp"
#include "queries.hpp"
#include "reading_store.hpp"
#include "time.hpp"

#include <string>

namespace sensorwatchd
{

namespace
{

using namespace std::chrono_literals;

int onPowerStatus(sd_bus_message* m, void*, sd_bus_error*)
{
    onBasePowerStatusChanged(m);
    return 0;
}

int onHostStatus(sd_bus_message* m, void*, sd_bus_error*)
{
    onHostDriverStatusChanged(m);
    return 0;
}

} // namespace

VorelMon::VorelMon(sd_bus* bus) : bus_(sd_bus_ref(bus))
{
    const std::string power =
        std::string("type='signal',sender='") + bootwrightService +
        "',interface='org.freedesktop.DBus.Properties',"
        "member='PropertiesChanged',path='" +
        bootwrightPath + "',arg0='" + powerStatusInterface + "',";
    if (int rc = sd_bus_add_match(bus_, &powerStatusMatch_, power.c_str(),
                                  onPowerStatus, nullptr);
        rc < 0)
    {
        Logger(3, __FILE__, __LINE__, true, false, true, "", "", "", "")
            << "Cannot start the power status monitor. ERROR = "
            << std::string(strerror(-rc));
    }
    const std::string host =
        std::string("type='signal',sender='") + gpuService +
        "',interface='org.freedesktop.DBus.Properties',"
        "member='PropertiesChanged',arg0='" +
        sensorValueInterface + "',";
    if (int rc = sd_bus_add_match(bus_, &hostStatusMatch_, host.c_str(),
                                  onHostStatus, nullptr);
        rc < 0)
    {
        Logger(3, __FILE__, __LINE__, true, false, true, "", "", "", "")
            << "Cannot start the host status monitor. ERROR = "
            << std::string(strerror(-rc));
    }
}

VorelMon::~VorelMon()
{
    sd_bus_slot_unref(hostStatusMatch_);
    sd_bus_slot_unref(powerStatusMatch_);
    sd_bus_unref(bus_);
}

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
