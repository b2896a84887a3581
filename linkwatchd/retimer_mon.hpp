/*
 * Owns the retimer sensors and the bus matches that steer them. Construction loads the records,
 * makes the sensors and then adds the matches; destruction releases the matches, whose
 * registrations hold this object's address.
 */
#pragma once

// The retimer monitor object: the configuration and the sensors made from
// it, the value-test mode, and the base-power and retimer-update matches.

#include "i2c_util.hpp"
#include "retimer_link_sensor.hpp"
#include "retimer_sensor.hpp"
#include "sensor_config.hpp"

#include <systemd/sd-bus.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace phosphor::retimer
{

class RetimerMon : public i2cUtil
{
  public:
    RetimerMon(sd_bus* bus, sd_event* event,
               const std::string& configPath = retimerConfigPath);
    virtual ~RetimerMon();
    RetimerMon(const RetimerMon&) = delete;
    RetimerMon& operator=(const RetimerMon&) = delete;

    void startPowerStatusMonitor();
    void startSoftwareUpdateStatusMonitor();

  private:
    void createRetimerSensors();
    void startValueTestMonitor();
    static int callbackEnableValueTest(sd_bus_message* m, void* self,
                                       sd_bus_error* error);
    static int onPowerStatus(sd_bus_message* m, void* self,
                             sd_bus_error* error);
    static int onUpdateStatus(sd_bus_message* m, void* self,
                              sd_bus_error* error);

    // Both maps are keyed by the record's name, which is how the value-test callback gets from a
    // record to its sensor.
    std::unordered_map<std::string, std::shared_ptr<RetimerSensor>> tempSensors;
    std::unordered_map<std::string, std::shared_ptr<RetimerLinkSensor>>
        linkSensors;
    sd_bus* bus;
    sd_event* event;
    // The sensors are given pointers into this vector, so it must not grow or be reassigned once
    // they exist.
    std::vector<SensorConfig> sensorConfigs;
    // Last mode handed to the sensors; a signal that repeats it is ignored.
    bool valueTestEnabled = false;
    sd_bus_slot* valueTestMatch = nullptr;
    sd_bus_slot* powerStatusMatch = nullptr;
    sd_bus_slot* updateStatusMatch = nullptr;
};

} // namespace phosphor::retimer
