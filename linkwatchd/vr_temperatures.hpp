#pragma once

// RETIMER_MAX_VR_TEMP: the hottest of the six VR temperatures that
// sensorwatchd publishes, read over D-Bus on a worker thread of its own.

#include <chrono>

namespace phosphor::retimer
{

// sensorwatchd's service and the paths of the six VR temperatures.
extern const char* const vrService;
extern const char* const vrSensors[6];

// How long (real) the loop waits for the six reads to be over before it
// takes the last maximum.
inline constexpr std::chrono::milliseconds vrReadPatience{250};

// The Value of VR sensor index (0..5), a blocking read on the calling
// thread's own connection; NaN when it cannot be had.
double readRetimerVrTemperature(int index);
// The maximum of the readings that are numbers, NaN when there is none:
// from a fresh read when it is over within the patience, otherwise the last
// one's.  The serving loop's reader.
double readRetimerMaxVrTemperature(int ignoredIndex);

} // namespace phosphor::retimer
