#pragma once

// The three consolidated temperatures: for each threshold level, 100 minus
// the smallest margin (threshold - value, whole degrees) over the member
// sensors, read over D-Bus; 65535 when a member or a threshold is missing.

#include <cstdint>
#include <string>

namespace sensorwatchd
{

// property: "Value", "WarningHigh", "CriticalHigh" or "FatalHigh".
// 0 when every read made succeeded, 1 otherwise.
int updateConsolidatedTemps(const std::string& property);

// threshold - value truncated toward zero, clamped to int32.
int32_t consolidatedMargin(double threshold, double value);
// offset - margin, clamped to int32.
int32_t consolidatedResult(int32_t offset, int32_t margin);

} // namespace sensorwatchd
