/*
 * Reads the temperature, current and voltage of an OAM's rails under short bus holds, one hold per
 * attempt at a rail, and stores them only after the bus release succeeds. Before that, the mux
 * result and the OAM's power flag decide between reading the rails and writing a marker for the
 * whole OAM. The VDD18 average keeps its state in the reading store itself, and vdd18Seeded tells
 * whether the stored value may enter it. Base power is looked at last, so that its marker
 * overrides readings just stored.
 */
#include "hardware_utils.hpp"
#include "logging.hpp"
#include "queries.hpp"
#include "read_tables.hpp"
#include "reading_store.hpp"
#include "vr/oam_vr_round.hpp"
#include "vr/vr_bus_ctrl.hpp"
#include "vr/vr_telemetry.hpp"

namespace sensorwatchd
{

namespace
{

constexpr int32_t failedMarker = -129;
constexpr int32_t offMarker = -128;
constexpr int attemptsPerRail = 3;

// The VDD18 temperature is smoothed; after a marker the first valid
// reading seeds it, so that it does not climb from -128 for ten rounds.
PerOam<bool> vdd18Seeded{false};

bool validTemperature(int32_t t)
{
    return t != -1 && t != offMarker && t != failedMarker && t != -130;
}

// The old value weighs seven eighths and the integer division drops the fraction: stored 40 and
// new 48 give 328 / 8 = 41, new 47 gives 327 / 8 = 40.
int32_t smoothedVdd18(uint8_t oam, int32_t t)
{
    // An invalid first value is returned as it is and leaves the mark clear, so the next reading
    // gets the chance to seed.
    if (!vdd18Seeded[oam])
    {
        vdd18Seeded[oam] = validTemperature(t);
        return t;
    }
    const int32_t stored = readingStore.oamVrTemp[railVdd18][oam];
    return (7 * stored + t) / 8;
}

// What pollOamVrSensors does next: stored ends the rail, usedUp spends one of its attempts, stop
// ends the OAM's round.
enum class Attempt
{
    stored,
    usedUp,
    stop,
};

Attempt readRail(int* status, I2cDevice& vrDevice, uint8_t oam, unsigned rail)
{
    const int r = VR_BUS_CTRL(oam, vrBusAcquire);
    if (r == 2)
    {
        return Attempt::stop;
    }
    if (!vrBusHeld(r))
    {
        return Attempt::usedUp;
    }
    const std::string name = oamVrRails[rail];
    auto& temp = readingStore.oamVrTemp[rail][oam];
    auto& current = readingStore.oamVrCurrent[rail][oam];
    auto& voltage = readingStore.oamVrVoltage[rail][oam];
    const int32_t t = readVrTemp(true, status, oam, name, &vrDevice, temp);
    bool fresh = false;
    double c =
        readVrCurrent(true, status, oam, name, &vrDevice, current, &fresh);
    const double v = readVrVoltage(true, status, oam, name, &vrDevice, voltage);
    // Nonzero means that control was lost or the hold was too long, so the three values are
    // dropped before they reach the store.
    if (VR_BUS_CTRL(oam, vrBusRelease) != 0)
    {
        return Attempt::usedUp;
    }
    // A fallback is the stored value, already scaled.
    if ((rail == railIbc || rail == railIbc2) && fresh && c > 0)
    {
        c *= IBC_VR_CURRENT_multipler[oam];
    }
    temp = rail == railVdd18 ? smoothedVdd18(oam, t) : t;
    current = c;
    voltage = v;
    return Attempt::stored;
}

} // namespace

void setOamVrReadings(int32_t value, unsigned oam)
{
    if (oam >= oamCount)
    {
        Logger(3, __FILE__, __LINE__, true, false, true, "", "", "", "")
            << "Invalid OAM index: " << oam;
        return;
    }
    vdd18Seeded[oam] = false;
    for (unsigned rail = 0; rail < oamVrRailCount; ++rail)
    {
        readingStore.oamVrTemp[rail][oam] = value;
        readingStore.oamVrCurrent[rail][oam] = value;
        readingStore.oamVrVoltage[rail][oam] = value;
    }
}

int pollOamVrSensors(int* status, I2cDevice& vrDevice, I2cDevice& boardDevice,
                     uint8_t oam, const int* muxResult)
{
    // Also keeps an out-of-range index from being used as a shift count below; setOamVrReadings
    // then just logs it.
    if (oam >= oamCount)
    {
        setOamVrReadings(failedMarker, oam);
        return 0;
    }
    uint8_t flags = 0;
    const int n = boardDevice.ReadDevice(
        status, oamPowerFlagsAddress, oamPowerFlagsRegister, &flags, 1, false);
    if (*status != 0)
    {
        reportI2cReadFailure(
            *status, "Vorel Monitor: VR power sensor polling starting Fail.",
            boardDevice.GetBus(), oamPowerFlagsAddress, oamPowerFlagsRegister,
            1, &flags, 0);
    }
    if (*muxResult != 0 || n != 1)
    {
        setOamVrReadings(failedMarker, oam);
    }
    else if ((flags & (1U << oam)) == 0)
    {
        setOamVrReadings(offMarker, oam);
    }
    else
    {
        for (unsigned rail = 0; rail < oamVrRailCount; ++rail)
        {
            // A rail that uses up its attempts keeps the readings of an earlier round.
            for (int attempt = 0; attempt < attemptsPerRail; ++attempt)
            {
                const Attempt a = readRail(status, vrDevice, oam, rail);
                if (a == Attempt::stop)
                {
                    // Leaves the remaining rails and base_pwr_status as they were.
                    return 0;
                }
                if (a == Attempt::stored)
                {
                    break;
                }
            }
        }
    }
    base_pwr_status = getBasePowerStatus(false);
    if (base_pwr_status == 0)
    {
        setOamVrReadings(offMarker, oam);
    }
    return 0;
}

} // namespace sensorwatchd
