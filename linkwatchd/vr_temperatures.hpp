#pragma once

// RETIMER_MAX_VR_TEMP: the hottest of the six VR temperatures that
// sensorwatchd publishes, read over D-Bus on the main thread.

struct sd_bus;

namespace phosphor::retimer
{

// sensorwatchd's service and the paths of the six VR temperatures.
extern const char* const vrService;
extern const char* const vrSensors[6];

// The bus the reads go out on (the main bus); set once at start.
void setVrTemperatureBus(sd_bus* bus);

// The Value of VR sensor index (0..5); NaN when it cannot be had.
double readRetimerVrTemperature(int index);
// The maximum of the readings that are numbers; NaN when there is none.
double readRetimerMaxVrTemperature(int ignoredIndex);

} // namespace phosphor::retimer
