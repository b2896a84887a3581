#pragma once

// The least forms of what the sensor objects, the VR telemetry and the UBB
// polling will be: enough for start-up and the OAM polling to run.

#include <systemd/sd-bus.h>

namespace sensorwatchd
{

// The sensor monitor object: no sensors yet, only the change monitors of
// bootwright's power status and gpumetricd's host driver status.
class VorelMon
{
  public:
    explicit VorelMon(sd_bus* bus);
    ~VorelMon();
    VorelMon(const VorelMon&) = delete;
    VorelMon& operator=(const VorelMon&) = delete;

  private:
    sd_bus* bus_;
    sd_bus_slot* powerStatusMatch_ = nullptr;
    sd_bus_slot* hostStatusMatch_ = nullptr;
};

void initVrTelemetry();
// The UBB polling thread's loop head: follows base power and clears
// basePowerSettling 10 s after each power-on.
void* UBB_Task(void* unused);

} // namespace sensorwatchd
