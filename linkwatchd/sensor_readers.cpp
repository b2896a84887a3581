/*
 * Maps sensor names to functions that turn a retimer index into a double. The link field readers
 * defined here return the shared link record's values, or NaN unless base power is on and the
 * retimer is set up. Rate and width also pass through a debounce counter per retimer, so each call
 * to them counts as one poll.
 */
#include "sensor_readers.hpp"

#include "monitor_state.hpp"
#include "retimer_device.hpp"
#include "vr_temperatures.hpp"

#include <array>
#include <cstdint>
#include <limits>

namespace phosphor::retimer
{

namespace
{

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
std::array<uint8_t, 8> linkRateDebounce{};
std::array<uint8_t, 8> linkWidthDebounce{};

bool linkReadable(int n)
{
    return basePowerOn == 1 && isSetUp(n);
}

// With normal 5 and a field staying at 3, three calls return 5 while counter climbs to 3, and the
// fourth returns 3. One normal reading starts the count again. The counter stops at 3, so it
// cannot overflow.
double held(int field, int normal, uint8_t& counter)
{
    if (field == normal)
    {
        counter = 0;
        return normal;
    }
    if (counter > 2)
    {
        return field;
    }
    ++counter;
    return normal;
}

} // namespace

double readLinkRate(int n)
{
    return linkReadable(n)
               ? held(retimerLinks[n].state.rate, 5, linkRateDebounce[n])
               : nan;
}

double readLinkWidth(int n)
{
    return linkReadable(n)
               ? held(retimerLinks[n].state.width, 16, linkWidthDebounce[n])
               : nan;
}

double readLinkMinFom(int n)
{
    return linkReadable(n) ? retimerLinks[n].state.linkMinFoM : nan;
}

double readLinkRecoveryCount(int n)
{
    return linkReadable(n) ? retimerLinks[n].state.recoveryCount : nan;
}

const std::map<std::string, SensorReader>& tempSensorReaders()
{
    static const auto readers = [] {
        std::map<std::string, SensorReader> out;
        for (int n = 0; n < 8; ++n)
        {
            // The digit in the name selects no function: the caller passes the index.
            out["RETIMER_" + std::to_string(n) + "_TEMP"] =
                readRetimerTemperature;
        }
        out["RETIMER_MAX_TEMP"] = readRetimerTemperature;
        out["RETIMER_MAX_VR_TEMP"] = readRetimerMaxVrTemperature;
        return out;
    }();
    return readers;
}

const std::map<std::string, SensorReader>& linkSensorReaders()
{
    // Built once on the first call, so the returned reference stays valid.
    static const auto readers = [] {
        const std::pair<const char*, SensorReader> kinds[] = {
            {"LINK_STATE", readRetimerLinkState},
            {"LINK_RATE", readLinkRate},
            {"LINK_WIDTH", readLinkWidth},
            {"LINK_MIN_FOM", readLinkMinFom},
            {"LINK_RECOVERY_COUNT", readLinkRecoveryCount},
        };
        std::map<std::string, SensorReader> out;
        for (int n = 0; n < 8; ++n)
        {
            for (const auto& [kind, reader] : kinds)
            {
                out["RETIMER_" + std::to_string(n) + "_" + kind] = reader;
            }
        }
        return out;
    }();
    return readers;
}

} // namespace phosphor::retimer
