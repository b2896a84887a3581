/*
 * Polls one property of a retimer's PCIe link on a timer and publishes it. Each tick checks the
 * shared dump, power and set-up state before it reads. An early return keeps the last value, while
 * closed power or polling gates publish NaN.
 */
#include "retimer_link_sensor.hpp"

#include "monitor_state.hpp"
#include "retimer_device.hpp"
#include "retimer_log.hpp"
#include "sensor_readers.hpp"
#include "supervision.hpp"

#include <cmath>
#include <limits>

namespace phosphor::retimer
{

RetimerLinkSensor::RetimerLinkSensor(sd_bus* bus, sd_event* event,
                                     const std::string& path,
                                     SensorConfig* config) :
    SensorObject(bus, event, path, config, "Retimer Link Sensor")
{
    initSensor();
}

void RetimerLinkSensor::initSensor()
{
    journalInfo(config_->name + " Retimer Link Sensor initialized");
    // onTimer looks the reader up with at(), so the timer stays off for a name without one.
    if (!linkSensorReaders().contains(config_->name))
    {
        journalErrorLine("Sensor read function not available");
        return;
    }
    value_.value(std::numeric_limits<double>::quiet_NaN());
    startTimer();
}

void RetimerLinkSensor::onTimer()
{
    // The dump worker uses the same link records from its own thread.
    if (ltssmDumpBusy)
    {
        return;
    }
    const int num = config_->num;
    double v = std::numeric_limits<double>::quiet_NaN();
    if (basePowerOn == 1 && basePowerEnabled && sensorPollingEnabled)
    {
        if (!isSetUp(num))
        {
            return;
        }
        // With Num 3, RETIMER_3_LINK_RATE waits until linkStateChecked[3] is set;
        // RETIMER_3_LINK_STATE is read without that wait.
        if (config_->name.find("LINK_STATE") == std::string::npos &&
            !linkStateChecked[num])
        {
            return;
        }
        v = linkSensorReaders().at(config_->name)(num);
        if (std::isnan(v) && basePowerEnabled && oamPresent(num))
        {
            RT_LOG(logProgress, "Reading Sensor Value failed:%s \n",
                   config_->name.c_str());
        }
        v = substituted(v);
    }
    value_.value(v);
    if (oamPresent(num))
    {
        alarms_.update(*config_, v, [] { return linkStateMaskingOver(); });
    }
}

} // namespace phosphor::retimer
