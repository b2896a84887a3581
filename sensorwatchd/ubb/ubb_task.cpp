/*
 * Runs the UBB's polling loop on one thread: it waits for base power, then reads temperatures,
 * currents, voltages and statuses into readingStore about once a second or slower. Each stored
 * field is also handed back to its reader as the previous value, so a reader can fall back on it
 * or detect a change. The board temperatures and the IBC and first ten rails are polled in every
 * round, but statuses, the last four voltages and the inband pushes need base power on.
 * basePowerSettling is raised while power is off and makes the loop pause before it reads again.
 */
#include "ubb_task.hpp"

#include "consolidated.hpp"
#include "hardware_utils.hpp"
#include "i2c_device.hpp"
#include "logging.hpp"
#include "queries.hpp"
#include "read_tables.hpp"
#include "reading_store.hpp"
#include "time.hpp"
#include "ubb_push.hpp"
#include "vr/vr_telemetry.hpp"

#include <array>
#include <cstdlib>

namespace sensorwatchd
{

namespace
{

using namespace std::chrono_literals;

#define UBB_LOG(level)                                                         \
    Logger(level, __FILE__, __LINE__, true, false, true, "", "", "", "")

constexpr int ubbVrBus = 4;
constexpr int emcBus = 14;
constexpr uint16_t emcAddress = 0x4C;
constexpr uint8_t cmdPage = 0x00;
constexpr uint8_t cmdStatusWord = 0x79;

constexpr std::array<uint8_t, 7> emcRegisters = {0x01, 0x23, 0x2A, 0x41,
                                                 0x43, 0x45, 0x47};

// Factor for a fresh IBC current. It is settled before the first round and stays 1.0 if the design
// number never arrives.
double ubbIbcCurrentMultiplier = 1.0;
// Stays true until one pass has updated all three threshold properties without a failure.
bool consolidatedThresholdsPending = true;

// The ten VR rails, in the order of the reading store's rail arrays.
constexpr unsigned vrRailCount = 10;

struct UbbDevices
{
    I2cDevice vr{ubbVrBus};
    I2cDevice emc{emcBus};
    // Shared by both devices, so it has to be looked at straight after the transfer it belongs to.
    int status = 0;
};

void readUbbHwDesign()
{
    // Six tries with a second after each failed one. strtol gives 0 for text that does not start
    // with a number, so such text counts as no answer yet, just like an empty one.
    for (int attempt = 0; attempt < 6; ++attempt)
    {
        const std::string text = getSequencerProperty(
            std::string(vrInfoInterface) + ".UBB", vrInfoPath, "HW_DESIGN");
        const long design = std::strtol(text.c_str(), nullptr, 10);
        if (!text.empty() && design != 0)
        {
            if (design == 29)
            {
                UBB_LOG(6)
                    << "UBB_Task setting custom IBC_VR_CURRENT_multipler";
                ubbIbcCurrentMultiplier = 2.0;
            }
            else
            {
                UBB_LOG(6)
                    << "UBB_Task setting default IBC_VR_CURRENT_multipler";
                ubbIbcCurrentMultiplier = 1.0;
            }
            return;
        }
        common::time::sleepFor(1s);
    }
    UBB_LOG(3) << "UBB_Task failed to get VR config HW design";
}

void readBoardTemps(UbbDevices& d)
{
    for (unsigned i = 0; i < emcRegisters.size(); ++i)
    {
        auto& field = readingStore.ubbBoardTemp[i];
        // The old value goes in as the fallback, so a sensor that only returns invalid readings
        // keeps its last temperature.
        field = readEmc1438Temp(&d.status, &d.emc, emcAddress, emcRegisters[i],
                                field);
    }
}

void readTemps(UbbDevices& d)
{
    auto& s = readingStore;
    for (unsigned i = 0; i < vrRailCount; ++i)
    {
        auto& field = s.ubbVrTemp[i];
        field = readVrTemp(false, &d.status, 0xFF, ubbRailOrder[i], &d.vr,
                           static_cast<int32_t>(field.load()));
    }
    s.ibcTemp = readVrTemp(false, &d.status, 0xFF, "IBC", &d.vr, s.ibcTemp);
    s.ibcHscTemp =
        readVrTemp(false, &d.status, 0xFF, "IBC_HSC", &d.vr, s.ibcHscTemp);
    for (unsigned pair = 0; pair < 4; ++pair)
    {
        auto& field = s.oamPairHscTemp[pair];
        // The pair controllers follow the ten rails in ubbRailOrder, so pair 2 is entry 12;
        // reordering that table would shift them.
        field = readVrTemp(false, &d.status, 0xFF, ubbRailOrder[10 + pair],
                           &d.vr, field);
    }
}

void readCurrents(UbbDevices& d)
{
    auto& s = readingStore;
    for (unsigned i = 0; i < vrRailCount; ++i)
    {
        auto& field = s.ubbRailCurrent[i];
        field = readVrCurrent(false, &d.status, 0xFF, ubbRailOrder[i], &d.vr,
                              field);
    }
    // Only a fresh IBC reading is scaled: the fallback already is.
    bool fresh = false;
    const double ibc = readVrCurrent(false, &d.status, 0xFF, "IBC", &d.vr,
                                     s.ibcReadings[1], &fresh);
    // With a multiplier of 2.0 a fresh 12.5 is stored as 25. If the next read falls back to that
    // 25, it stays 25 instead of growing to 50.
    s.ibcReadings[1] = fresh && ibc > 0.0 ? ibc * ubbIbcCurrentMultiplier : ibc;
    for (unsigned pair = 0; pair < 4; ++pair)
    {
        auto& field = s.ubbRailCurrent[10 + pair];
        field = readVrCurrent(false, &d.status, 0xFF, ubbRailOrder[10 + pair],
                              &d.vr, field);
    }
    s.ibcReadings[0] = readVrCurrent(false, &d.status, 0xFF, "IBC_HSC", &d.vr,
                                     s.ibcReadings[0]);
}

// Covers first up to but not including last, which lets UBB_Task read rails 0 to 9 in every round
// and 10 to 13 only with base power on.
void readVoltages(UbbDevices& d, unsigned first, unsigned last)
{
    for (unsigned i = first; i < last; ++i)
    {
        auto& field = readingStore.ubbRailVoltage[i];
        field = readVrVoltage(false, &d.status, 0xFF, ubbRailOrder[i], &d.vr,
                              field);
    }
}

void readIbcVoltages(UbbDevices& d)
{
    auto& s = readingStore;
    // ibcReadings holds pairs with the IBC_HSC figure first: 0 and 1 are currents, 2 and 3
    // voltages, 4 and 5 statuses.
    s.ibcReadings[3] =
        readVrVoltage(false, &d.status, 0xFF, "IBC", &d.vr, s.ibcReadings[3]);
    s.ibcReadings[2] = readVrVoltage(false, &d.status, 0xFF, "IBC_HSC", &d.vr,
                                     s.ibcReadings[2]);
}

void readStatuses(UbbDevices& d)
{
    auto& s = readingStore;
    for (unsigned i = 0; i < ubbStatusOrder.size(); ++i)
    {
        auto& field = s.ubbRailStatus[i];
        // Storing the new word makes it the next round's previous value, so a change of power good
        // is reported once and not in every round.
        field = readHscStatus(&d.status, ubbStatusOrder[i], &d.vr, field);
    }
    s.ibcReadings[4] =
        readHscStatus(&d.status, "IBC_HSC", &d.vr, s.ibcReadings[4]);
    s.ibcReadings[5] = readHscStatus(&d.status, "IBC", &d.vr, s.ibcReadings[5]);
}

void consolidatedStep()
{
    if (consolidatedThresholdsPending)
    {
        // Cleared first and set again by any failure, so one failed property makes the next call
        // repeat all three. The "Value" update below runs on every call regardless.
        consolidatedThresholdsPending = false;
        for (const char* property :
             {"WarningHigh", "CriticalHigh", "FatalHigh"})
        {
            if (updateConsolidatedTemps(property) != 0)
            {
                consolidatedThresholdsPending = true;
            }
        }
    }
    updateConsolidatedTemps("Value");
}

bool basePowerOn()
{
    // Refreshes the shared base_pwr_status as well as answering the caller.
    base_pwr_status = getBasePowerStatus(false);
    return base_pwr_status == 1;
}

// Models whose STATUS_WORD bit 11 reads 1 for "not power good".
bool invertsPowerGood(int32_t model)
{
    return model != LM5066I && model != MP9941 && model != MPS2861 &&
           model != MPS2862 && model != MPC12109;
}

bool paged(int32_t model)
{
    // These models share one address between pages, so readHscStatus must select the page before
    // it reads the status.
    return model == MP9941 || model == MPS2861 || model == MPS2862 ||
           model == MP2869 || model == XDPE;
}

} // namespace

double readEmc1438Temp(int* status, I2cDevice* device, uint16_t address,
                       uint8_t reg, double previous)
{
    int error = 0;
    bool good = false;
    unsigned value = 0;
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        uint8_t byte = 0;
        if (device->ReadDevice(status, address, reg, &byte, 1, false) == 1)
        {
            // Bit 7 marks the byte as invalid, so it is never taken as a temperature and the
            // attempt is spent.
            if ((byte & 0x80) != 0)
            {
                error = -130;
                continue;
            }
            good = true;
            value = byte;
            // A byte of 79 or less ends the loop; a higher one is read again and the last valid
            // byte wins. 85, 84, 60 gives 60, while 85 followed by two failed reads gives 85.
            if (value <= 79)
            {
                break;
            }
            continue;
        }
        if (*status != 0)
        {
            reportI2cReadFailure(*status,
                                 "Vorel Monitor: Reading emc1438 temperature "
                                 "Fail.",
                                 device->GetBus(), address, reg, 1, &byte);
        }
        error = 1;
    }
    if (good)
    {
        return value;
    }
    // error reflects the last attempt: invalid bytes and then a failed transfer give -129.0, the
    // reverse order gives previous.
    return error == -130 ? previous : -129.0;
}

double readHscStatus(int* status, const std::string& rail, I2cDevice* device,
                     double previous)
{
    VrInfo info;
    if (findVrInfo(false, rail, info, 0xFF) != 0)
    {
        return -1.0;
    }
    const bool pec = info.model != MPC12109;
    if (paged(info.model))
    {
        // Checked before the write, so an unexpected page number never reaches the device.
        if (info.page > 2)
        {
            UBB_LOG(3) << "Unexpected page number";
            return -1.0;
        }
        if (device->WriteDevice(status, info.address, cmdPage, &info.page, 1,
                                pec) != 0)
        {
            return -1.0;
        }
    }
    uint8_t buffer[2] = {0, 0};
    if (device->ReadDevice(status, info.address, cmdStatusWord, buffer, 2,
                           pec) != 2)
    {
        if (*status != 0)
        {
            reportI2cReadFailure(
                *status, "Vorel Monitor: Reading " + rail + " HSC Status Fail.",
                device->GetBus(), info.address, cmdStatusWord, 2, buffer);
        }
        return -1.0;
    }
    // The word arrives low byte first: bytes 0x00 and 0x08 make 0x0800, which is bit 11 alone.
    unsigned word = buffer[0] + 256U * buffer[1];
    if (invertsPowerGood(info.model))
    {
        // Flipping bit 11 gives all models one polarity, so a raw 0x0000 from an inverted model
        // becomes 0x0800, power good.
        word ^= 0x0800;
    }
    // -1.0 is what a failed read leaves behind. With no earlier word to compare, the new one is
    // returned without an event.
    if (previous == -1.0)
    {
        return word;
    }
    const int p = static_cast<int>(previous);
    const int b = getBasePowerStatus(true);
    const bool wasGood = (p & 0x0800) != 0;
    const bool isGood = (word & 0x0800) != 0;
    // Losing power good is critical only while base power is on, since the rails are expected to
    // drop with it. A rise is logged whatever the base power.
    if (wasGood && !isGood && b == 1)
    {
        Logger(2, __FILE__, __LINE__, false, true, true,
               "ResourceEvent.1.2.1.ResourceStatusChangedCriticalOEM",
               rail + "_STATUS,Critical", "", "")
            << rail << "_STATUS abnormal power change. BasePowerStatus:" << b
            << ", Previous I2C reading:" << p
            << ", Current I2C reading:" << word << ", VrModel:" << info.model;
    }
    else if (!wasGood && isGood)
    {
        UBB_LOG(6) << rail << "_STATUS power change from 0 to 1. "
                   << "BasePowerStatus:" << b << ", Previous I2C reading:" << p
                   << ", Current I2C reading:" << word
                   << ", VrModel:" << info.model;
    }
    return word;
}

void* UBB_Task(void* /*unused*/)
{
    static UbbDevices d;
    d.vr.OpenDevice(&d.status);
    d.emc.OpenDevice(&d.status);
    readUbbHwDesign();
    UBB_LOG(6) << "UBB_Task thread has started";
    base_pwr_status = getBasePowerStatus(false);
    while (base_pwr_status != 1)
    {
        common::time::sleepFor(1s);
        // Raised during the wait so that the first round pauses ten seconds after power appears.
        basePowerSettling = 1;
        base_pwr_status = getBasePowerStatus(false);
    }
    rescanFruDevice();
    bool settle = true;
    while (true)
    {
        // settle is false while the last check found base power off, so the ten seconds are not
        // spent then; the flag stays raised until power is back.
        if (settle && basePowerSettling == 1)
        {
            common::time::sleepFor(10s);
            basePowerSettling = 0;
        }
        readBoardTemps(d);
        readTemps(d);
        readCurrents(d);
        readVoltages(d, 0, vrRailCount);
        readIbcVoltages(d);
        // With base power off this block is skipped, and the fields it fills keep their last
        // values. The pushes come last so that they send this round's temperatures.
        if (basePowerOn())
        {
            readVoltages(d, vrRailCount, vrRailCount + 4);
            readStatuses(d);
            consolidatedStep();
            pushInbandUbbTemp();
            pushInbandUbbPower();
        }
        common::time::sleepFor(1s);
        // Runs with base power off too, so a powered round updates the consolidated temperatures
        // twice, about a second apart.
        consolidatedStep();
        settle = basePowerOn();
        if (!settle)
        {
            common::time::sleepFor(1s);
            basePowerSettling = 1;
        }
    }
    return nullptr;
}

} // namespace sensorwatchd
