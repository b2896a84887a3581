#pragma once

// A retimer temperature sensor: /xyz/openbmc_project/sensors/temperature/
// <name>, polled every Frequency x 5 s through its read function.

#include "sensor_object.hpp"

namespace phosphor::retimer
{

class RetimerSensor : public SensorObject
{
  public:
    RetimerSensor(sd_bus* bus, sd_event* event, const std::string& path,
                  SensorConfig* config);

  private:
    void initSensor();
    void onTimer() override;
};

} // namespace phosphor::retimer
