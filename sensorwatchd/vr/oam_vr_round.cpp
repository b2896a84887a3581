/*
 * Polls the voltage regulators of one OAM and publishes their status words and flags on D-Bus.
 * pollOamVrs() holds the multiplexer lock for its whole run, checks power, and tests the IBC
 * address under a first bus hold. It then takes a separate hold for each rail, selects the mux
 * channel again and passes the hold to readVrRailStatus(), which gives it back on every path.
 * Register reads happen inside the hold and D-Bus writes after it. The sensor poll comes last.
 */
#include "vr/oam_vr_round.hpp"

#include "hardware_utils.hpp"
#include "logging.hpp"
#include "queries.hpp"
#include "reading_store.hpp"
#include "time.hpp"
#include "vr/vr_bus_ctrl.hpp"
#include "vr/vr_status_decode.hpp"
#include "vr/vr_status_service.hpp"
#include "vr/vr_telemetry.hpp"

#include <array>
#include <cstdio>

namespace sensorwatchd
{

// 0 makes pollOamVrs() return early; the DAC dump clears it for its duration.
std::atomic<uint8_t> vrPollingEnabled{1};
// Covers the whole poll of an OAM and the whole DAC dump, so neither can move the multiplexer in
// the middle of the other.
std::mutex vrMuxUse;

namespace
{

#define ROUND_LOG(level)                                                       \
    Logger(level, __FILE__, __LINE__, true, false, true, "", "", "", "")

using namespace std::chrono_literals;

constexpr const char* ibcRail = "IBC";
constexpr uint8_t ibcFirstAlternate = 0x10;
constexpr uint8_t ibcSecondAlternate = 0x1F;
constexpr int32_t failedTemp = -129;
constexpr int32_t invalidTemp = -130;

// Set at an OAM's first address test and kept until resetVrAddressTests(), whatever the outcome
// was.
PerOam<bool> vrAddressTested{false};

std::string hex2(unsigned value)
{
    char text[4];
    std::snprintf(text, sizeof text, "%02x", value & 0xFFU);
    return text;
}

std::string railTag(uint8_t oam, const std::string& rail)
{
    return " for OAM_" + std::to_string(oam) + "_" + rail;
}

int release(uint8_t oam)
{
    return VR_BUS_CTRL(oam, vrBusRelease);
}

void reportStatusFailure(int status, const char* text, I2cDevice& vrDevice,
                         const VrInfo& rail, uint8_t command, unsigned length,
                         uint8_t* buffer, uint8_t oam)
{
    // A short read that left no error code is not reported; the caller still returns -1 for it.
    if (status != 0)
    {
        reportI2cReadFailure(status, text, vrDevice.GetBus(), rail.address,
                             command, length, buffer, oam);
    }
}

void publishFlags(const VrFlags& flags, uint8_t oam, const VrInfo& rail)
{
    for (size_t i = 0; i < flags.count; ++i)
    {
        SetOamVrStatusDbusProperty(flags.flag[i].name, oam,
                                   flags.flag[i].set ? 1 : 0, rail);
    }
}

// The four detail registers, read while the bus is still held: a register
// that cannot be read clears its flags.
std::array<VrFlags, 4> readDetails(int* status, I2cDevice& vrDevice,
                                   uint8_t oam, const VrInfo& rail)
{
    std::array<VrFlags, 4> details;
    for (size_t i = 0; i < vrDetailRegisters.size(); ++i)
    {
        const VrDetailRegister& reg = vrDetailRegisters[i];
        uint8_t value = 0;
        if (GetVRStatusRead(status, vrDevice, reg.command, &value, 1, rail) !=
            1)
        {
            reportStatusFailure(*status, reg.failText, vrDevice, rail,
                                reg.command, 1, &value, oam);
            // Cleared after the report, because a failed read may have left something in the byte,
            // and 0 turns into cleared flags below.
            value = 0;
        }
        details[i] = vrDetailFlags(reg.command, value);
    }
    return details;
}

// Must be entered with the bus held, and releases it once on each path. The result 2 is the number
// of bytes read, not a sign that anything was published: a zero word or a bad release also returns
// 2.
int GetVRStatus(int* status, I2cDevice& vrDevice, uint8_t oam, uint8_t command,
                const VrInfo& rail)
{
    uint8_t buffer[2] = {};
    const int n = GetVRStatusRead(status, vrDevice, command, buffer, 2, rail);
    if (n != 2)
    {
        release(oam);
        reportStatusFailure(*status, "Vorel Monitor: Reading VR status Fail.",
                            vrDevice, rail, command, 2, buffer, oam);
        return -1;
    }
    const uint16_t word = vrStatusWord(rail.model, buffer[0], buffer[1]);
    std::array<VrFlags, 4> details{};
    if (word != 0)
    {
        details = readDetails(status, vrDevice, oam, rail);
    }
    // A hold reported as lost or too long leaves everything as it was.
    if (release(oam) != 0 || word == 0)
    {
        return 2;
    }
    SetOamVrStatusDbusProperty("Value", oam, word, rail);
    for (const VrFlags& flags : details)
    {
        publishFlags(flags, oam, rail);
    }
    return 2;
}

int GetMPC12109Status(int* status, I2cDevice& vrDevice, uint8_t oam,
                      uint8_t command, const VrInfo& rail)
{
    uint8_t buffer[2] = {};
    const int n = GetVRStatusRead(status, vrDevice, command, buffer, 2, rail);
    // One read is all this model needs, so the bus is released before the result is looked at,
    // which covers the failure path too.
    const int g = release(oam);
    if (n != 2)
    {
        base_pwr_status = getBasePowerStatus(false);
        reportStatusFailure(*status,
                            "Vorel Monitor: Reading VR MPC12109 status Fail.",
                            vrDevice, rail, command, 2, buffer, oam);
        return -1;
    }
    if (g != 0)
    {
        return 2;
    }
    // Low byte first: bytes 0x40 and 0x08 give 0x0840.
    const auto word = static_cast<uint16_t>(buffer[0] | buffer[1] << 8);
    if (word != 0)
    {
        SetOamVrStatusDbusProperty("Value", oam, word, rail);
    }
    // Unlike in GetVRStatus(), the flags are published for a zero word too, so they clear once the
    // fault bits are gone; only "Value" keeps its last nonzero word.
    publishFlags(mpc12109Flags(buffer[0], buffer[1]), oam, rail);
    return 2;
}

// Steps 1-3 of the round: the OAM's rails are powered on.
bool railsPoweredOn(int* status, I2cDevice& boardDevice, uint8_t oam)
{
    uint8_t flags = 0;
    if (boardDevice.ReadDevice(status, oamPowerFlagsAddress,
                               oamPowerFlagsRegister, &flags, 1, false) != 1)
    {
        ROUND_LOG(3) << "Failed to read OAM power-on flag for OAM_"
                     << static_cast<unsigned>(oam);
        return false;
    }
    // Each OAM has its own bit: for OAM 2 the mask is 0x04, so flags of 0xFB mean its rails are
    // off.
    return (flags & (1U << oam)) != 0;
}

} // namespace

// Sends the channel mask as the command byte with no data, so OAM 1 sends 0x02. It returns 0 even
// when the write fails; callers have to look at *status.
int selectVrMuxChannel(int* status, I2cDevice& vrDevice, uint8_t oam,
                       int* result)
{
    const auto channel = static_cast<uint8_t>(1U << oam);
    *result =
        vrDevice.WriteDevice(status, vrMuxAddress, channel, nullptr, 0, false);
    if (*status != 0)
    {
        reportI2cReadFailure(*status,
                             "Vorel Monitor: VR power sensor polling starting "
                             "Fail.",
                             vrDevice.GetBus(), vrMuxAddress, channel, 0,
                             nullptr, oam);
    }
    return 0;
}

int GetVRStatusRead(int* status, I2cDevice& vrDevice, uint8_t command,
                    uint8_t* buffer, unsigned length, const VrInfo& rail)
{
    const bool pec = vrModelUsesPec(rail.model);
    if (vrModelPaged(rail.model))
    {
        // The page stays selected in the device between transfers, so it is written before each
        // read. If that fails, returning 0 bytes avoids reading another page's register as this
        // rail's.
        const uint8_t page = rail.page;
        if (vrDevice.WriteDevice(status, rail.address, pmbusPage, &page, 1,
                                 pec) != 0)
        {
            return 0;
        }
    }
    return vrDevice.ReadDevice(status, rail.address, command, buffer, length,
                               pec);
}

int readVrRailStatus(int* status, I2cDevice& vrDevice,
                     I2cDevice& /*boardDevice*/, uint8_t oam, uint8_t command,
                     const VrInfo& rail)
{
    // Without the D-Bus interfaces there is nowhere to publish, but the hold was handed over and
    // must still be given back.
    if (!DbusInterfaceCreated.load(std::memory_order_acquire))
    {
        release(oam);
        return -1;
    }
    if (rail.model == MPC12109)
    {
        return GetMPC12109Status(status, vrDevice, oam, command, rail);
    }
    return GetVRStatus(status, vrDevice, oam, command, rail);
}

// The address is used only for the log; the read finds the rail by name. A caller trying another
// address must therefore set it with setOamVrAddress() first.
bool probeVrAddress(int* status, I2cDevice& vrDevice, uint8_t oam,
                    const std::string& rail, uint8_t address)
{
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        // Comes before every attempt, so a dead address costs at least 300 ms, and three dead ones
        // at least 900 ms, all with the bus held.
        common::time::sleepFor(100ms);
        const int32_t t =
            readVrTemp(true, status, oam, rail, &vrDevice, invalidTemp);
        ROUND_LOG(6) << "Testing I2C address 0x" << hex2(address)
                     << railTag(oam, rail) << ". Got temp value: " << t;
        // Any other number counts as an answer, including a negative temperature such as -5.
        if (t != failedTemp && t != invalidTemp)
        {
            return true;
        }
    }
    return false;
}

bool testVrI2cAddresses(int* status, I2cDevice& vrDevice, uint8_t oam)
{
    return testVrI2cAddressesOfDesign(status, vrDevice, oam,
                                      getOamHwDesign(oam));
}

bool testVrI2cAddressesOfDesign(int* status, I2cDevice& vrDevice, uint8_t oam,
                                long design)
{
    // The range check must precede the array access. True here means there is nothing to test, not
    // that the address answered.
    if ((design != 7 && design != 14) || oam >= oamCount ||
        vrAddressTested[oam])
    {
        return true;
    }
    // Marked before the outcome is known, so a failed test is not repeated on every round; later
    // calls return true until the marks are reset.
    vrAddressTested[oam] = true;
    VrInfo ibc;
    if (findVrInfo(true, ibcRail, ibc, oam) != 0)
    {
        ROUND_LOG(3) << ibcRail << " not found in VR info vector for OAM "
                     << static_cast<unsigned>(oam);
        return false;
    }
    const std::string tag = railTag(oam, ibcRail);
    ROUND_LOG(6) << "Testing different I2C address for" << ibcRail
                 << " for OAM " << static_cast<unsigned>(oam);
    if (probeVrAddress(status, vrDevice, oam, ibcRail, ibc.address))
    {
        ROUND_LOG(6) << "I2C address 0x" << hex2(ibc.address) << tag
                     << " is responsive";
        return true;
    }
    ROUND_LOG(6) << "I2C address 0x" << hex2(ibc.address) << tag
                 << " is not responsive";
    ROUND_LOG(6) << "Assuming its a old BOM, modifying VR address to 0x"
                 << hex2(ibcFirstAlternate);
    setOamVrAddress(oam, ibcRail, ibcFirstAlternate);
    if (probeVrAddress(status, vrDevice, oam, ibcRail, ibcFirstAlternate))
    {
        ROUND_LOG(6) << "Alternate I2C address 0x" << hex2(ibcFirstAlternate)
                     << tag << " is responsive";
        return true;
    }
    ROUND_LOG(6) << "Modifying VR address to second alternate 0x"
                 << hex2(ibcSecondAlternate);
    // If this address does not answer either, it stays set for the rail, as nothing here puts an
    // earlier one back.
    setOamVrAddress(oam, ibcRail, ibcSecondAlternate);
    if (probeVrAddress(status, vrDevice, oam, ibcRail, ibcSecondAlternate))
    {
        ROUND_LOG(6) << "Second alternate I2C address 0x"
                     << hex2(ibcSecondAlternate) << tag << " is responsive";
        return true;
    }
    return false;
}

void resetVrAddressTests()
{
    for (auto& tested : vrAddressTested)
    {
        tested = false;
    }
}

void pollOamVrs(int* status, I2cDevice& vrDevice, I2cDevice& boardDevice,
                uint8_t oam)
{
    const std::lock_guard muxOwned(vrMuxUse);
    // The flag is read with the lock held, so a call that waited for a dump sees the current
    // setting. The range check comes before the OAM number is used as a shift count.
    if (vrPollingEnabled == 0 || oam >= oamCount ||
        !railsPoweredOn(status, boardDevice, oam))
    {
        return;
    }
    int mux = 0;
    const int r = VR_BUS_CTRL(oam, vrBusAcquire);
    // 2 stands for base power off, so the sensor poll at the end is skipped as well. A bus that
    // was merely not granted skips only the status part.
    if (r == 2)
    {
        return;
    }
    // An acquire that was not granted holds nothing to give back.
    if (vrBusHeld(r))
    {
        selectVrMuxChannel(status, vrDevice, oam, &mux);
        if (!testVrI2cAddresses(status, vrDevice, oam))
        {
            ROUND_LOG(3) << "I2C address test failed for OAM_"
                         << static_cast<unsigned>(oam) << "_" << ibcRail;
        }
        // Given back before the loop, where each rail takes its own short hold.
        release(oam);
        // Taken after the address test, so that a moved IBC is read there.
        const auto lists = vrInfoLists();
        for (const VrInfo& rail : lists->oam[oam])
        {
            if (rail.name.find("UPDATE_ONLY") != std::string::npos)
            {
                continue;
            }
            const int taken = VR_BUS_CTRL(oam, vrBusAcquire);
            if (taken == 2)
            {
                return;
            }
            if (!vrBusHeld(taken))
            {
                continue;
            }
            // Selected again after every acquire, since the bus was free in between and the
            // channel may have moved.
            selectVrMuxChannel(status, vrDevice, oam, &mux);
            // Releases the bus itself, so a release after this call would be one too many.
            readVrRailStatus(status, vrDevice, boardDevice, oam,
                             pmbusStatusWord, rail);
        }
    }
    pollOamVrSensors(status, vrDevice, boardDevice, oam, &mux);
}

} // namespace sensorwatchd
