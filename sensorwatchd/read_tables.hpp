#pragma once

// The static tables of the sensor monitor: every sensor name with the
// function that reads its value out of the reading store, the per-OAM
// columns of the GPU temperature log, and the members of the consolidated
// temperatures.  A negative value (or 65535 for the consolidated ones) is
// a missing reading.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sensorwatchd
{

using ReadFunction = double (*)(int32_t num);

struct SensorReader
{
    ReadFunction read;
    // The reader indexes the reading store with its number (an OAM index):
    // numbers outside 0-7 read as missing.
    bool indexesOam;
};

extern const std::map<std::string, SensorReader> sensorReadFunctions;

// Calls the reader; an OAM number outside 0-7 is a missing reading (-1).
inline double readSensorValue(const SensorReader& reader, int32_t num)
{
    if (reader.indexesOam && (num < 0 || num > 7))
    {
        return -1;
    }
    return reader.read(num);
}

using FieldReader = int32_t (*)(unsigned oam);
extern const std::vector<std::pair<std::string, FieldReader>> sensorFields;

struct ConsolidatedMember
{
    std::string service;
    std::string name;
    double fatalHigh = 0;
    double criticalHigh = 0;
    double warningHigh = 0;
    double value = 0;
    int32_t tcontrolRef = 100;
    int32_t criticalRef = 100;
    int32_t fatalRef = 100;
    int32_t fixedLimit = 255;
    bool warningLogged = false;
};
extern std::array<ConsolidatedMember, 17> consolidatedTempTable;

inline constexpr const char* commonSensorConfigPath =
    "/var/lib/bootwright/common_vorel_config.json";

// Rail names in the orders the reading store keeps them.
extern const std::array<const char*, 14> ubbRailOrder;
extern const std::array<const char*, 14> ubbStatusOrder;
extern const std::array<const char*, 18> oamVrRails;

// The memory temperature mapped onto the reference of 115 by the OAM's own
// slow-down temperature.
double scaleReading(int32_t slowdown, int32_t reference, double value);

} // namespace sensorwatchd
