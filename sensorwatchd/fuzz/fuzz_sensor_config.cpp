// The sensor configuration reader on arbitrary file text, in each scope.
// Every name counts as known, so every member reaches the record parser.

#include "../sensor_config.hpp"
#include "zalvolib.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
    {
        return 0;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    const auto scope = static_cast<sensorwatchd::ConfigScope>(data[0] % 3);
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<sensorwatchd::SensorConfig> list;
    sensorwatchd::parseSensorConfigText(
        list, text, "/fuzz.json", scope,
        scope == sensorwatchd::ConfigScope::oam ? 3 : -1,
        [](const std::string&) { return true; });
    for (const auto& record : list)
    {
        if (record.frequency == 0 || record.windowSize == 0)
        {
            __builtin_trap(); // a zero period never leaves the reader
        }
    }
    return 0;
}
