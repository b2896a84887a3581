/*
 * Checks and updates regulators of two kinds, told apart by the job's model name: the kind decides
 * how the CRC is read and which command stores the registers, while the rest of the flow is
 * common. isUpdatable works out the cycles left from a write counter on page 1 and then compares
 * IDs on page 0. UpdateFirmware lifts write protection, writes the configuration lines and stores
 * them. The device remembers the selected page, so each step that depends on one selects it again.
 */
#include "railflash_mps.hpp"

#include "config_file.hpp"
#include "hex.hpp"
#include "log.hpp"
#include "railflash.hpp"
#include "renesas_common.hpp"
#include "time.hpp"

#include <chrono>
#include <source_location>
#include <utility>

namespace
{

using namespace std::chrono_literals;
using namespace rf::mps;
using rf::error;
using rf::hexText;

constexpr uint8_t cmdStoreUserAll = 0x15;
constexpr uint8_t cmdStoreMp2869 = 0x17;
constexpr uint8_t cmdDeviceId = 0xAD;
constexpr uint8_t cmdWriteCount = 0xAC;
constexpr uint8_t cmdCrc = 0xB8;
constexpr uint8_t cmdCrcMp2869 = 0xED;
constexpr int writeCycleLimit = 1000;
// Reported as the cycles left when the counter cannot be read or the IDs do not match.
constexpr int unknown = -127;

} // namespace

railflash_mps::railflash_mps(bool noVrUpdatedYet, std::string targetName,
                             uint32_t expectedCrc, std::string model,
                             uint16_t slaveAddress, std::string configPath) :
    Job(noVrUpdatedYet, std::move(targetName), expectedCrc, std::move(model),
        slaveAddress, std::move(configPath), "Clear PEC")
{}

// Goes by the model name given to the job, ignoring case, and asks the device nothing.
bool railflash_mps::isMp2869() const
{
    return rf::equalsNoCase(model, "MP2869");
}

// Returns -1 if clearing PEC or reading the CRC fails, otherwise the result of reportCrc.
int railflash_mps::crcCheckSum(bool /*isOnlyReadWriteCycles*/)
{
    rf::info() << model << " CRC Check...";
    if (pec_check(true) < 0)
    {
        error() << "Clear PEC failed";
        return -1;
    }
    uint32_t crc = 0;
    uint8_t data[5] = {};
    if (isMp2869())
    {
        if (I2cRetryOperation(I2cOperation::ReadWordData, cmdCrcMp2869, 2,
                              data) != 0)
        {
            error() << "Error: Reading CRC from device failed";
            return -1;
        }
        // This model's CRC is 16 bits with the high byte first, the reverse of the other branch:
        // 0x12, 0x34 gives 0x1234.
        crc = static_cast<uint32_t>(data[0] << 8 | data[1]);
    }
    else
    {
        if (!readBlock(*this, cmdCrc, data, 5))
        {
            error() << "Error: Reading CRC from device failed";
            return -1;
        }
        // Five bytes are read but the CRC is taken from the last four, so the buffer and the
        // offset of 1 belong together.
        crc = rf::renesas::littleEndian(data + 1);
    }
    return reportCrc(jobInfo(), crc, 8);
}

int railflash_mps::isUpdatable(int* writeCyclesLeft, bool addressCheckWaived,
                               bool isOnlyReadWriteCycles)
{
    uint8_t count[2] = {};
    if (!selectPage(*this, 1))
    {
        error() << "Error: Setting Page number failed";
        *writeCyclesLeft = unknown;
        return -1;
    }
    // The counter arrives low byte first: 0x2C, 0x01 is 300 writes, which leaves 1000 - 300 = 700
    // cycles.
    if (!readBlock(*this, cmdWriteCount, count, 2))
    {
        error() << "Error: Reading address failed";
        *writeCyclesLeft = unknown;
        return -1;
    }
    // A count past the limit gives a negative figure, not a refusal.
    *writeCyclesLeft = writeCycleLimit - (count[0] | count[1] << 8);
    if (isOnlyReadWriteCycles)
    {
        return 0;
    }
    // A mismatch replaces the figure just computed with -127, so callers see a count only for a
    // device that fits the file or when they asked for the count alone.
    if (!identityMatches(addressCheckWaived))
    {
        *writeCyclesLeft = unknown;
        return -1;
    }
    return 0;
}

bool railflash_mps::identityMatches(bool addressCheckWaived)
{
    // Needed because isUpdatable has just left the device on page 1.
    if (!selectPage(*this, 0))
    {
        error() << "Error: Writing byte data to the device failed";
        return false;
    }
    uint8_t vendor[4] = {};
    if (!readBlock(*this, cmdMfrId, vendor, 4))
    {
        error() << "Error: Failed to read Vendor ID from the VR device";
        return false;
    }
    uint8_t device[2] = {};
    if (!readBlock(*this, cmdDeviceId, device, 2))
    {
        error() << "Error: Failed to read Device ID from the VR device";
        return false;
    }
    auto id = readIdentification(jobInfo(), mp286xKeys);
    if (!id)
    {
        return false;
    }
    // Byte 0 is left out and the rest is low byte first: xx 33 22 11 gives 0x112233. The device ID
    // below is a single byte, also at index 1.
    const uint32_t vendorId = vendor[3] << 16 | vendor[2] << 8 | vendor[1];
    bool matched = addressMatches(slaveAddress, addressCheckWaived, *id) &&
                   vendorId == id->value("MFR ID") &&
                   device[1] == id->value("IC Device ID");
    return finishIdentity(jobInfo(), *id, matched,
                          "Error: VR IDs and File device IDs did not match. "
                          "Update failed");
}

int railflash_mps::UpdateFirmware()
{
    auto start = beginUpdate();
    if (start.malformed)
    {
        return 0;
    }
    auto& config = start.config;
    if (!selectPage(*this, 0))
    {
        error() << "Error: Failed unlock Write protection";
        return 0;
    }
    common::time::sleepFor(100ms);
    // In PMBus a write protect value of 0x00 allows writes to all commands, so this has to succeed
    // before the first configuration line is sent.
    if (!writeByte(*this, cmdWriteProtect, 0x00))
    {
        error() << "Error: Failed unlock Write protection";
        return 0;
    }
    if (writeLines(config, "Error: Setting page number failed", "0x") == 0)
    {
        return 0;
    }
    // The configuration lines can switch pages, so page 0 is selected afresh before the store
    // command.
    if (!selectPage(*this, 0))
    {
        error() << "Error: Writing byte data to set the page number to 0 "
                   "failed";
        return 0;
    }
    // Without this command the new values are not saved to NVM. The opcode depends on the model,
    // and the 100 ms that follow give the device time to store.
    if (!sendByte(*this, isMp2869() ? cmdStoreMp2869 : cmdStoreUserAll))
    {
        error() << (isMp2869() ? "Error: Writing byte data to set register 17"
                               : "Error: Writing byte data to set register 15");
        return 0;
    }
    common::time::sleepFor(100ms);
    rf::info() << "INFO: VR Update for 0x" << hexText(slaveAddress)
               << " complete";
    return 1;
}
