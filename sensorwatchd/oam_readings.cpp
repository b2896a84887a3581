/*
 * Turns raw sideband, D-Bus and stored values into the temperatures and powers the polling tasks
 * use. GetDieHotspotFunc takes the DVK temperature, doubts values that look like a flipped bit and
 * then lets a second hotspot reading overrule them; prevDieHotspot carries the last accepted value
 * from call to call. pushInbandOamTemp sends the six values of readRetimerTemp to an OAM whose
 * host driver is up. The power functions keep no state, so the caller holds the samples.
 */
#include "oam_readings.hpp"

#include "viruzavo64.h"

#include "dbus_client.hpp"
#include "logging.hpp"
#include "oam_boot.hpp"
#include "reading_store.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>

namespace sensorwatchd
{

namespace
{

int32_t saturate(double v)
{
    // NaN fails both range tests below and would reach the cast, which is undefined for it.
    if (std::isnan(v))
    {
        return 0;
    }
    if (v >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    {
        return std::numeric_limits<int32_t>::max();
    }
    if (v <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(v);
}

// |a - b| without overflow: a reading of INT_MIN is far from every other.
int64_t apart(int a, int b)
{
    return std::llabs(static_cast<int64_t>(a) - static_cast<int64_t>(b));
}

// The end of the cross-check when the DVK value is not trusted and no
// fresher value replaces it.
int keepPrevious(unsigned n, int die, const char* which)
{
    auto& prev = readingStore.prevDieHotspot[n];
    if (prev > 0)
    {
        std::cout << "GetDieHotspotFunc: GPU " << n << " USING PREVIOUS READING"
                  << which << " " << prev.load() << " Current Reading " << die
                  << std::endl;
        // Replaces the doubted value that GetDieHotspotFunc may already have stored.
        readingStore.dieTemp[n] = prev.load();
        return prev;
    }
    // Without an earlier reading above 0 there is nothing to fall back on, so the doubted value is
    // taken: prev -1 and die 64 give 64.
    prev = die;
    return die;
}

} // namespace

int GetDieHotspotFunc(unsigned n)
{
    if (n >= oamCount)
    {
        return -1;
    }
    auto& die = readingStore.dieTemp[n];
    auto& prev = readingStore.prevDieHotspot[n];
    if (!oamPresent(n) || base_pwr_status != 1)
    {
        // Clearing both here keeps a temperature from before the power-off from serving as the
        // previous reading afterwards.
        die = -1;
        prev = -1;
        return -1;
    }
    if (basePowerSettling == 1 || oam_not_booted[n] == 1)
    {
        return prev;
    }
    float t = 0;
    int v = 0;
    if (dravik_get_cputemp(static_cast<uint8_t>(n), &t) != 0)
    {
        // Asks the mailbox afresh, because a failed read can be the first sign of a reset.
        if (!checkOamBooted(n))
        {
            return prev;
        }
        std::cout << "OAM" << n << " dravik_get_cputemp failed." << std::endl;
        // No DVK value: the hotspot decides if it reads, else the previous
        // reading stays.
        v = prev;
    }
    else
    {
        v = saturate(std::trunc(t * 1000.0F / 1000.0F));
        die = v;
        // Doubts a value over 127, or a multiple of 32 that is more than 5 from the previous one.
        // After 50, a reading of 64 goes to the cross-check while 65 passes; after 60, 64 passes
        // too.
        const bool plausible =
            v <= 127 && ((v & 31) != 0 || apart(v, prev) <= 5);
        if (plausible)
        {
            prev = v;
            return v;
        }
    }
    if (!readingStore.hostDriverUp[n])
    {
        return keepPrevious(n, v, "2");
    }
    uint8_t location = 0;
    uint16_t hs = 0;
    if (get_die_hotspot_info(static_cast<uint8_t>(n), &location, &hs) != 0)
    {
        return keepPrevious(n, v, "1");
    }
    if (apart(static_cast<int>(hs), v) <= 5)
    {
        return keepPrevious(n, v, "2");
    }
    std::cout << "GetDieHotspotFunc: GPU " << n << " QLT Temp = " << hs
              << std::endl;
    std::cout << "GetDieHotspotFunc: GPU " << n << " DVK Temp = " << v
              << std::endl;
    // The sources differ by more than 5, so the hotspot wins and becomes the next previous
    // reading, whether or not the recovery works. With a doubted 96 from the DVK and a hotspot of
    // 60, the result is 60.
    die = hs;
    if (vorel_recover_dev(static_cast<uint8_t>(n), 1) != 0)
    {
        std::cout << "GetDieHotspotFunc: Vorel DVK recovery failed"
                  << std::endl;
    }
    prev = hs;
    return hs;
}

int readRetimerTemp(int oam, int item)
{
    if (oam < 0 || oam > 7 || item < 0 || item > 5)
    {
        return -1;
    }
    // The first entry only fills the place of item 0, which is read over D-Bus below.
    static constexpr unsigned rails[] = {0,         railIbc,    railIbc2,
                                         railVdd18, rail04HbmB, rail04HbmD};
    if (item > 0)
    {
        const int32_t stored =
            readingStore.oamVrTemp[rails[item]][static_cast<unsigned>(oam)];
        // Keeps the low 16 bits as a signed value, so a stored -1 stays -1.
        return static_cast<int16_t>(static_cast<uint16_t>(stored));
    }
    try
    {
        auto value =
            getProperty("xyz.openbmc_project.RetimerMon",
                        "/xyz/openbmc_project/sensors/temperature/RETIMER_" +
                            std::to_string(oam) + "_TEMP",
                        "xyz.openbmc_project.Sensor.Value", "Value");
        const int32_t whole = saturate(value.get<double>());
        return static_cast<int16_t>(static_cast<uint16_t>(whole));
    }
    catch (const std::exception& e)
    {
        Logger(3, __FILE__, __LINE__, true, false, true, "", "", "", "")
            << "failed to make a d-bus to get the retimer values, ERROR= "
            << e.what();
        return -1;
    }
}

void pushInbandOamTemp(unsigned n)
{
    if (n >= oamCount || !readingStore.hostDriverUp[n])
    {
        return;
    }
    for (int item = 0; item <= 5; ++item)
    {
        // A -1 from a failed read is pushed too, as 0xFFFF, and a failed push does not stop the
        // items after it.
        const int value = readRetimerTemp(static_cast<int>(n), item);
        const SystemSensorRecord record{
            4, static_cast<uint8_t>(item),
            static_cast<uint16_t>(static_cast<int16_t>(value))};
        if (push_system_sensor_data(static_cast<uint8_t>(n), record) != 0)
        {
            Logger(3, __FILE__, __LINE__, true, false, true, "", "", "", "")
                << "Failed to push inband OAM temp data id:" << item
                << " oam:" << n;
        }
    }
}

std::optional<int32_t> powerFromEnergy(uint64_t previousEnergy,
                                       uint64_t previousNs, uint64_t energy,
                                       uint64_t ns)
{
    // The differences are unsigned and would wrap to huge values if a counter went back, and equal
    // times would divide by zero. Equal energy is valid and gives 0 W.
    if (ns <= previousNs || energy < previousEnergy)
    {
        return std::nullopt;
    }
    const double joules = static_cast<double>(energy - previousEnergy);
    const double seconds = static_cast<double>(ns - previousNs) / 1e9;
    // For example, 600 J more after 2,000,000,000 ns is 300 W.
    return saturate(joules / seconds);
}

int32_t sumPower(int32_t board, const int32_t* gpus, unsigned count)
{
    // Clamping waits until the end, so a negative entry can still bring a large partial sum back
    // into range.
    int64_t total = board;
    for (unsigned i = 0; i < count; ++i)
    {
        total += gpus[i];
    }
    return static_cast<int32_t>(
        std::clamp<int64_t>(total, std::numeric_limits<int32_t>::min(),
                            std::numeric_limits<int32_t>::max()));
}

} // namespace sensorwatchd
