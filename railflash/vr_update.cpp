/*
 * Checks one VR and programs it when its CRC differs and the settings allow it. railFlash creates
 * and opens the device job, lets checkAndProgram do the work, and closes the device afterwards.
 * The CRC comparison and the remaining write cycles come first and are published on D-Bus in every
 * mode; programming and validation follow if no earlier step returns. The result is 1 for a
 * matching CRC, 0 for done or left alone, and another value for failure.
 */
#include "vr_update.hpp"

#include "dbus_client.hpp"
#include "i2c.hpp"
#include "log.hpp"
#include "railflash.hpp"
#include "time.hpp"

#include <cctype>
#include <chrono>
#include <iomanip>
#include <sstream>

namespace rf
{

namespace
{

using namespace std::chrono_literals;

// Place of the one-byte power state that checkAndProgram reads before programming; bit n belongs
// to the target with index n.
constexpr uint8_t ubbFpgaBus = 3;
constexpr uint16_t ubbFpgaAddress = 0x56;
constexpr uint8_t regPowerGood = 0x61;

// Gives at least two digits and no prefix, so 5 becomes "05" and 0x60 becomes "60"; callers write
// the "0x" themselves.
std::string hexAddress(uint16_t address)
{
    std::ostringstream text;
    text << std::hex << std::setw(2) << std::setfill('0') << address;
    return text.str();
}

bool updateOnReboot()
{
    return getBoolProperty(
        bootwrightService, "/xyz/openbmc_project/Bootwright",
        "xyz.openbmc_project.Bootwright.SecureImageInfo.EROT",
        "UpdateOnReboot");
}

// Up to three reads while the CRCs differ, 100 ms apart.
int compareCrc(railflash& job, const VrTarget& vr, bool readCyclesMode)
{
    // In read mode, models other than "TDA" skip the CRC call, and 0 lets the caller go on to the
    // cycle count.
    if (readCyclesMode && vr.model != "TDA")
    {
        return 0;
    }
    int result = 0;
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        result = job.crcCheckSum(readCyclesMode);
        // A match or an error is final at once. Just 0, a mismatch, is tried again, so a lasting
        // mismatch costs three pauses, about 300 ms.
        if (result == -1 || result == 1)
        {
            return result;
        }
        common::time::sleepFor(100ms);
        if (result != 0)
        {
            return result;
        }
    }
    return result;
}

// Writes the cycles and the address in two forms: indexed names such as "Writecycles_2" on the
// board's interface, and plain names through the per-VR call. std::to_string makes the address
// decimal, so 0x60 is published as "96". An unknown cycle count goes out as "-1".
void publish(const VrTarget& vr, const std::string& board, int cycles)
{
    const std::string interface = std::string(vrInfoInterface) + "." + board;
    const std::string index = std::to_string(vr.vrIndex);
    const std::string address = std::to_string(vr.slaveAddress);
    const std::string writes = std::to_string(cycles);
    SetRailFlashDbusProperty(interface, "Writecycles_" + index, writes);
    SetRailFlashDbusProperty(interface, "VRSlaveAddr_" + index, address);
    SetVRInfoDbusProperty(board, vr.vrIndex, "Name", vr.vrName);
    SetVRInfoDbusProperty(board, vr.vrIndex, "Model", vr.model);
    SetVRInfoDbusProperty(board, vr.vrIndex, "VRSlaveAddr", address);
    SetVRInfoDbusProperty(board, vr.vrIndex, "Writecycles", writes);
}

// For target "OAM_3" and CRC 0xDEADBEEF the start event carries "VR_3,VRDEADBEEF". The recovery
// event, if due, comes before it.
void logUpdateStart(const VrTarget& vr, bool recovery)
{
    const std::string digits = targetDigits(vr.targetName);
    if (recovery)
    {
        event(lvlInfo, "AutomaticRecoveryTriggered", "VR_" + digits)
            << "Component VR_" << digits << " enters auto recovery mode.";
    }
    event(lvlInfo, "FirmwareUpdateStarted",
          "VR_" + digits + "," + versionText(vr.expectedCrc))
        << "Start VR_" << digits << " firmware update.";
}

// The rest of the flow once the device is open; the caller closes it.
int checkAndProgram(railflash& job, bool noVrUpdatedYet,
                    const std::string& updateEnabled,
                    const std::string& smcReset, const VrTarget& vr,
                    bool readCyclesMode, bool recovery)
{
    int crc = compareCrc(job, vr, readCyclesMode);
    if (crc == -1)
    {
        return -1;
    }
    // A negative start value marks the count as unknown if isUpdatable does not fill it in.
    int cycles = -1;
    // Asked even when the CRC matches, because the cycle count is logged and published in any
    // case. The verdict itself is used further down.
    int updatable =
        job.isUpdatable(&cycles, vr.addressCheckWaived, readCyclesMode);
    if (cycles < 0)
    {
        line(lvlInfo) << "SlaveAddress: 0x" << hexAddress(vr.slaveAddress)
                      << " Unable to calculate the Remaining Writes";
    }
    else
    {
        line(lvlInfo) << "SlaveAddress: 0x" << hexAddress(vr.slaveAddress)
                      << ", Remaining Write Cycle: " << cycles;
    }
    publish(vr, dbusBoard(vr.boardType, vr.targetName), cycles);

    if (readCyclesMode)
    {
        return 0;
    }
    // Tested before updatable, so a VR that already holds the wanted configuration reports 1 even
    // when it has no write cycles left.
    if (crc == 1)
    {
        return 1;
    }
    // Here 0 means that the CRCs differ and the VR was left alone, not that it was programmed.
    if (crc == 0 && (updateEnabled == "false" || smcReset == "true"))
    {
        return 0;
    }
    if (updatable != 0)
    {
        line(lvlErr) << "Device is not updatable " << updatable;
        return updatable;
    }
    if (noVrUpdatedYet)
    {
        logUpdateStart(vr, recovery);
    }
    uint8_t powerGood = 0;
    (void)I2CRead(ubbFpgaBus, ubbFpgaAddress, regPowerGood, &powerGood, 1);
    int index = targetIndex(vr.targetName);
    line(lvlInfo) << "Update Firmware..." << index << " 0x" << std::hex
                  << unsigned{powerGood} << " " << std::dec << crc;
    // A target that is powered up is not programmed over a CRC mismatch. For index 3 the mask is
    // 0x08, so a register value of 0x08 ends with -1. The limits keep the shift within the
    // one-byte register and exclude -1, the index of a name without digits.
    if (index >= 0 && index <= 7 && crc == 0 &&
        (powerGood & (1U << index)) != 0)
    {
        line(lvlErr) << "OAM" << index
                     << " powered up, crc mismatch, update skipped";
        return -1;
    }
    // UpdateFirmware and ValidateFirmware report failure as 0, the reverse of this function, where
    // 0 is success.
    if (job.UpdateFirmware() == 0)
    {
        line(lvlErr) << "VR program failed";
        return -1;
    }
    if (job.ValidateFirmware() == 0)
    {
        line(lvlErr) << "Validate VR failed";
        return -1;
    }
    return 0;
}

} // namespace

// Joins all digits of the name, so "OAM_12" gives "12". The cast is needed because isdigit is
// undefined for negative char values.
std::string targetDigits(const std::string& targetName)
{
    std::string digits;
    for (char c : targetName)
    {
        if (std::isdigit(static_cast<unsigned char>(c)))
        {
            digits += c;
        }
    }
    return digits;
}

// Takes the last digit alone: "OAM_3" gives 3, "OAM_12" gives 2, and a name without digits gives
// -1.
int targetIndex(const std::string& targetName)
{
    std::string digits = targetDigits(targetName);
    return digits.empty() ? -1 : digits.back() - '0';
}

// "UBB" stands without a number; other boards get the digits of the target, so "OAM" with "OAM_3"
// gives "OAM_3".
std::string dbusBoard(const std::string& boardType,
                      const std::string& targetName)
{
    if (boardType == "UBB")
    {
        return "UBB";
    }
    return boardType + "_" + targetDigits(targetName);
}

// The CRC is written without leading zeros: 0xAB gives "VRAB". Zero leaves the bare "VR".
std::string versionText(uint32_t expectedCrc)
{
    std::ostringstream text;
    text << "VR";
    if (expectedCrc != 0)
    {
        text << std::uppercase << std::hex << expectedCrc;
    }
    return text.str();
}

// Callers tell the outcomes apart by the number alone, so the values must stay in step with
// resultLine and Verdict::add.
int railFlash(bool noVrUpdatedYet, const std::string& updateEnabled,
              const std::string& smcReset, const VrTarget& vr,
              bool isOnlyReadWriteCycles)
{
    bool recovery = !updateOnReboot();
    auto job = railflash::CreateVRFrameworkObject(
        noVrUpdatedYet, vr.model, vr.slaveAddress, vr.expectedCrc,
        vr.targetName, vr.configPath, vr.updateType);
    if (!job)
    {
        line(lvlErr) << "Unable to create VR Framework";
        return -1;
    }
    if (!job->openI2cDevice(vr.boardType))
    {
        line(lvlErr) << "Unable to Open I2c slave device";
        return -1;
    }
    int result = -1;
    // Standard exceptions are caught here so that control still reaches closeI2cDevice below.
    try
    {
        result = checkAndProgram(*job, noVrUpdatedYet, updateEnabled, smcReset,
                                 vr, isOnlyReadWriteCycles, recovery);
    }
    catch (const std::exception& e)
    {
        // A fault of one VR ends that VR, not the run.
        line(lvlErr) << "VR " << vr.vrName << " failed: " << e.what();
        result = -1;
    }
    job->closeI2cDevice();
    return result;
}

} // namespace rf
