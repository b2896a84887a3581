#pragma once

// The UBB's own sensors: they go on updating while the OAM side is not
// ready (OAMs unpowered, absent or not booted).

#include <string>

namespace sensorwatchd
{

struct SensorConfig;

bool isUbbSensor(const SensorConfig& record);
bool isUbbSensorName(const std::string& name);

} // namespace sensorwatchd
