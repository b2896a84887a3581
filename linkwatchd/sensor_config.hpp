#pragma once

// The retimer sensor configuration: /etc/retimerMon/retimer_config.json,
// one member per sensor keyed by its name.  Only names the monitor has a
// read function for are kept, in key order; a member that cannot be read
// as a record (wrong JSON kinds, a retimer index outside the arrays) is
// skipped with a journal error naming it.

#include "sensor_record.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace phosphor::retimer
{

inline constexpr const char* retimerConfigPath =
    "/etc/retimerMon/retimer_config.json";

// The record of the format with the kind of sensor it makes.
struct SensorConfig : common::sensors::SensorRecord
{
    int32_t type = 0;
};

inline constexpr int32_t temperatureType = 0;
inline constexpr int32_t linkType = 1;

// RETIMER_0_TEMP .. RETIMER_7_TEMP, RETIMER_MAX_TEMP, RETIMER_MAX_VR_TEMP.
bool isTemperatureSensorName(std::string_view name);
// RETIMER_<0..7>_ + LINK_STATE | LINK_RATE | LINK_WIDTH | LINK_MIN_FOM |
// LINK_RECOVERY_COUNT.
bool isLinkSensorName(std::string_view name);

// The accepted records of a configuration text (the file's bytes); source
// names the file in the journal.
std::vector<SensorConfig> parseRetimerSensorConfigs(std::string_view text,
                                                    const std::string& source);
// Reads and parses the file; a missing file gives no records.
std::vector<SensorConfig> loadRetimerSensorConfigs(
    const std::string& path = retimerConfigPath);

} // namespace phosphor::retimer
