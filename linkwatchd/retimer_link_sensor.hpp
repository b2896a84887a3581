#pragma once

// A retimer link sensor: /xyz/openbmc_project/sensors/utilization/<name>,
// one property of a retimer's PCIe link.  Its alarms count only outside
// the link-state masking window.

#include "sensor_object.hpp"

namespace phosphor::retimer
{

class RetimerLinkSensor : public SensorObject
{
  public:
    RetimerLinkSensor(sd_bus* bus, sd_event* event, const std::string& path,
                      SensorConfig* config);

  private:
    void initSensor();
    void onTimer() override;
};

} // namespace phosphor::retimer
