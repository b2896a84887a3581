#pragma once

// The sensor monitor: loads the sensor configuration files, creates every
// sensor object and follows three signals on the main connection: the
// value-test switch, bootwright's power status and gpumetricd's host
// driver status.  Everything of it runs on the main sd-event loop.

#include "sensor_config.hpp"

#include <systemd/sd-bus.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct sd_event;

namespace sensorwatchd
{

class VorelSensor;

// loadSensorConfigs against the monitor's read functions.
void loadSensorConfigs(std::vector<SensorConfig>& list, const std::string& path,
                       ConfigScope scope, int oam);

class VorelMon
{
  public:
    explicit VorelMon(sd_bus* bus);
    virtual ~VorelMon();
    VorelMon(const VorelMon&) = delete;
    VorelMon& operator=(const VorelMon&) = delete;

  private:
    void loadConfigFiles();
    void addSensor();
    void addValueTestMatch();
    void addPowerStatusMatch();
    void addHostStatusMatch();
    static int onEnableValueTest(sd_bus_message* m, void* self,
                                 sd_bus_error* error);

    std::unordered_map<std::string, std::shared_ptr<VorelSensor>> sensors_;
    sd_bus* bus_;
    sd_event* event_ = nullptr;
    // Every record in loading order; the sensors point into it, so it
    // never changes once they exist.
    std::vector<SensorConfig> configs_;
    bool valueTestMode_ = false;
    sd_bus_slot* valueTestMatch_ = nullptr;
    sd_bus_slot* powerStatusMatch_ = nullptr;
    sd_bus_slot* hostStatusMatch_ = nullptr;
};

} // namespace sensorwatchd
