/*
 * Polls a retimer temperature, or the hottest one, and publishes it in degrees Celsius. Each tick
 * checks the shared dump, power and set-up state, then calls the reader registered for the
 * sensor's name. NaN stands for no value, which is also what closed power or polling gates
 * publish.
 */
#include "retimer_sensor.hpp"

#include "monitor_state.hpp"
#include "retimer_log.hpp"
#include "sensor_readers.hpp"

#include <cmath>
#include <limits>

namespace phosphor::retimer
{

RetimerSensor::RetimerSensor(sd_bus* bus, sd_event* event,
                             const std::string& path, SensorConfig* config) :
    SensorObject(bus, event, path, config, "Retimer Temperature Sensor")
{
    initSensor();
}

void RetimerSensor::initSensor()
{
    journalInfo(config_->name + " Retimer Sensor initialized");
    if (!tempSensorReaders().contains(config_->name))
    {
        journalErrorLine("Sensor read function not available");
        return;
    }
    value_.unit(common::sensors::Unit::DegreesC);
    value_.value(std::numeric_limits<double>::quiet_NaN());
    startTimer();
}

void RetimerSensor::onTimer()
{
    if (ltssmDumpBusy)
    {
        return;
    }
    const int num = config_->num;
    double v = std::numeric_limits<double>::quiet_NaN();
    if (basePowerOn == 1 && basePowerEnabled && sensorPollingEnabled)
    {
        // Index 8, the hottest retimer, names no single device, so the range test must come before
        // the set-up test.
        if (num <= 7 && !isSetUp(num))
        {
            return;
        }
        v = tempSensorReaders().at(config_->name)(num);
        if (std::isnan(v) && basePowerEnabled)
        {
            // With the mask at 0x7F, say, RETIMER_MAX_TEMP keeps its last value instead of
            // dropping to NaN.
            if (tempReadMask != 0xFF && config_->name == "RETIMER_MAX_TEMP")
            {
                return; // the cycle is not complete yet
            }
            RT_LOG(logProgress, "Reading Sensor Value failed:%s \n",
                   config_->name.c_str());
        }
        v = substituted(v);
    }
    value_.value(v);
    // Index 8 gets a value but no alarm update.
    if (num <= 7 && oamPresent(num))
    {
        alarms_.update(*config_, v, [] { return true; });
    }
}

} // namespace phosphor::retimer
