/*
 * Takes the figures that polling has left in readingStore, narrows each to 16 bits and pushes it
 * as one record to device 0. The temperatures come straight from the store, while the power cap is
 * read over D-Bus at the moment of the push. Both push functions do nothing until hostDriverUp[0]
 * is set, and a record that fails is logged without holding up those after it.
 */
#include "ubb_push.hpp"

#include "viruzavo64.h"

#include "dbus_client.hpp"
#include "logging.hpp"
#include "queries.hpp"
#include "reading_store.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace sensorwatchd
{

namespace
{

#define PUSH_LOG(level)                                                        \
    Logger(level, __FILE__, __LINE__, true, false, true, "", "", "", "")

constexpr const char* wellnessService = "xyz.openbmc_project.wellnessd";
constexpr const char* wellnessInterface = "xyz.openbmc_project.DbusIntf";

// A temperature field as the accelerator takes it: whole degrees, low 16
// bits.
int16_t cut(int32_t value)
{
    // Wraps where saturate16 clamps: 40000 becomes -25536 here, and push turns the same bits back
    // into 40000.
    return static_cast<int16_t>(static_cast<uint16_t>(value));
}

int16_t cut(double value)
{
    // NaN and infinity have no integer value, so they become -1, which push sends as 65535.
    if (!std::isfinite(value))
    {
        return -1;
    }
    // Clamped before the cast, because converting a double outside the int32 range is undefined.
    // 45.9 gives 45 and -3.7 gives -3.
    const double whole =
        std::clamp(std::trunc(value),
                   static_cast<double>(std::numeric_limits<int32_t>::min()),
                   static_cast<double>(std::numeric_limits<int32_t>::max()));
    return cut(static_cast<int32_t>(whole));
}

// Throws when the property holds a type other than T, so callers need a handler.
template <class T>
T get(const std::string& service, const std::string& path,
      const std::string& interface, const std::string& property)
{
    sdbus::Variant v = getProperty(service, path, interface, property);
    return v.get<T>();
}

void push(uint8_t kind, uint8_t item, int16_t value, const char* what)
{
    const SystemSensorRecord record{kind, item, static_cast<uint16_t>(value)};
    if (push_system_sensor_data(0, record) != 0)
    {
        PUSH_LOG(3) << "Failed to push inband UBB " << what
                    << " data id:" << static_cast<unsigned>(item);
    }
}

} // namespace

int16_t saturate16(int64_t value)
{
    return static_cast<int16_t>(
        std::clamp<int64_t>(value, std::numeric_limits<int16_t>::min(),
                            std::numeric_limits<int16_t>::max()));
}

int16_t ubbInbandTempValue(unsigned item)
{
    auto& s = readingStore;
    // The item numbers run through three arrays and then two single values, so a range and its
    // offset must change together: item 13 is ubbVrTemp[2].
    if (item <= 6)
    {
        return cut(s.ubbBoardTemp[item].load());
    }
    if (item <= 10)
    {
        return cut(s.oamPairHscTemp[item - 7].load());
    }
    if (item <= 20)
    {
        return cut(s.ubbVrTemp[item - 11].load());
    }
    if (item == 21)
    {
        return cut(s.ibcHscTemp.load());
    }
    if (item == 22)
    {
        return cut(s.ibcTemp.load());
    }
    return -1;
}

int16_t getNpmUbbPowerCap(int item)
{
    if (item == 0)
    {
        return saturate16(readingStore.ubbPower.load());
    }
    if (item != 1)
    {
        return -1;
    }
    try
    {
        const std::string sensors = "/xyz/openbmc_project/sensors/";
        if (get<bool>(wellnessService, sensors + "NPMStatus", wellnessInterface,
                      "NPMStatus"))
        {
            return saturate16(
                get<uint32_t>(wellnessService, sensors + "NPM_UBB_POWER_CAP",
                              wellnessInterface, "NPM_UBB_POWER_CAP"));
        }
        // Without node power management the cap starts at 400 and negative card powers are left
        // out: 500, 600 and -1 give 1500. The sum is 64 bits wide so that saturate16 sees the true
        // total; 40000 would go out as 32767.
        int64_t cap = 400;
        for (unsigned n = 0; n < oamCount; ++n)
        {
            const int32_t p =
                get<int32_t>(gpuService, gpuPathPrefix + std::to_string(n),
                             sensorValueInterface, "SelectedCardPower");
            if (p >= 0)
            {
                cap += p;
            }
        }
        return saturate16(cap);
    }
    catch (const std::exception& e)
    {
        PUSH_LOG(3) << "UBB Inband Power: GetProperty call failed: "
                    << e.what();
        // One failed read discards the whole sum, since a total lacking a card would pass for a
        // real, lower cap.
        return -1;
    }
}

void pushInbandUbbTemp()
{
    if (!readingStore.hostDriverUp[0])
    {
        return;
    }
    for (uint8_t item = 0; item <= 22; ++item)
    {
        push(2, item, ubbInbandTempValue(item), "temp");
    }
}

void pushInbandUbbPower()
{
    if (!readingStore.hostDriverUp[0])
    {
        return;
    }
    for (uint8_t item = 0; item <= 1; ++item)
    {
        push(6, item, getNpmUbbPowerCap(item), "power");
    }
}

} // namespace sensorwatchd
