/*
 * Checks and updates one regulator through the register helpers of the shared job class. The
 * selected page is state held in the device, so each operation selects its page first and the
 * order of page selects and commands matters. UpdateFirmware lifts write protection, writes the
 * configuration lines and lets commit store them; isUpdatable compares the device's IDs with those
 * in the file, and crcCheckSum makes the device recompute its CRC before reading it.
 */
#include "railflash_mp9941.hpp"

#include "hex.hpp"
#include "log.hpp"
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

constexpr uint8_t unlockValue = 0x63;
constexpr uint8_t cmdStore = 0x17;
constexpr uint8_t cmdProductId = 0x9A;
constexpr uint8_t cmdConfigId = 0x9D;
constexpr uint8_t cmdCrcRecalculate = 0xF1;
constexpr uint8_t cmdCrcLow = 0xAD;
constexpr uint8_t cmdCrcHigh = 0xAB;

// The first byte is the low one: 0x34, 0x12 gives 0x1234.
uint16_t littleEndian16(const uint8_t* b)
{
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}

} // namespace

railflash_mp9941::railflash_mp9941(bool noVrUpdatedYet, std::string targetName,
                                   uint32_t expectedCrc, std::string model,
                                   uint16_t slaveAddress,
                                   std::string configPath) :
    Job(noVrUpdatedYet, std::move(targetName), expectedCrc, std::move(model),
        slaveAddress, std::move(configPath), "Clear PEC...")
{}

// Returns -1 when the device cannot be asked, otherwise the verdict of reportCrc. PEC is cleared
// first, and a failure there ends the check.
int railflash_mp9941::crcCheckSum(bool /*isOnlyReadWriteCycles*/)
{
    rf::info() << model << " CRC check...";
    if (pec_check(true) < 0)
    {
        error() << "Fail to clear the PEC";
        return -1;
    }
    // The recalculation is started on page 0 and again on page 2, each followed by 100 ms for the
    // device to finish. The result is then read from page 1, so reading without these steps could
    // return a CRC that does not reflect the current registers.
    if (!selectPage(*this, 0) || !sendByte(*this, cmdCrcRecalculate))
    {
        error() << "Initial user CRC failure";
        return -1;
    }
    common::time::sleepFor(100ms);
    if (!selectPage(*this, 2) || !sendByte(*this, cmdCrcRecalculate))
    {
        error() << "Initial multi CRC failure";
        return -1;
    }
    common::time::sleepFor(100ms);
    if (!selectPage(*this, 1))
    {
        error() << "Error: Setting page failed";
        return -1;
    }
    uint8_t low[2] = {};
    uint8_t high[2] = {};
    if (!readBlock(*this, cmdCrcLow, low, 2) ||
        !readBlock(*this, cmdCrcHigh, high, 2))
    {
        error() << "Error: Reading CRC from device failed";
        return -1;
    }
    // The cast comes before the shift because a 16-bit value is promoted to signed int, which a
    // high half of 0x8000 or more would overflow. Halves 0x1234 and 0x5678 give 0x12345678.
    uint32_t crc =
        static_cast<uint32_t>(littleEndian16(high)) << 16 | littleEndian16(low);
    return reportCrc(jobInfo(), crc, 4);
}

// This part reports no write count: writeCyclesLeft keeps the caller's.
int railflash_mp9941::isUpdatable(int* /*writeCyclesLeft*/,
                                  bool addressCheckWaived,
                                  bool isOnlyReadWriteCycles)
{
    // The page is selected in both modes, but a failure counts only when the IDs are going to be
    // read.
    const bool onPage0 = selectPage(*this, 0);
    if (isOnlyReadWriteCycles)
    {
        return 0;
    }
    if (!onPage0)
    {
        error() << "Error: Setting page failed";
        return -1;
    }
    return identityMatches(addressCheckWaived) ? 0 : -1;
}

bool railflash_mp9941::identityMatches(bool addressCheckWaived)
{
    struct IdRead
    {
        uint8_t command;
        const char* failure;
        uint32_t value = 0;
    };
    IdRead reads[] = {
        {cmdMfrId, "Error: Failed to read Vendor ID from the VR device"},
        {cmdProductId, "Error: Failed to read Device ID from the VR device"},
        {cmdConfigId, "Error: Failed to read Config ID from the VR device"},
    };
    for (auto& r : reads)
    {
        uint8_t block[3] = {};
        if (!readBlock(*this, r.command, block, 3))
        {
            error() << r.failure;
            return false;
        }
        // The ID sits in bytes 1 and 2, and byte 0 is left out: 02 34 12 gives 0x1234.
        r.value = littleEndian16(block + 1);
    }
    auto id = readIdentification(jobInfo(), mp9941Keys);
    if (!id)
    {
        return false;
    }
    // The array order ties each value to its key: reordering reads means changing these indexes
    // too. A mismatch is not returned here but handed to finishIdentity, which gets the message
    // for it.
    bool matched = addressMatches(slaveAddress, addressCheckWaived, *id) &&
                   reads[0].value == id->value("Vendor ID") &&
                   reads[1].value == id->value("Product ID") &&
                   reads[2].value == id->value("Config ID");
    return finishIdentity(jobInfo(), *id, matched,
                          "Error: VR IDs and File devie IDs did not match. "
                          "Update failed");
}

int railflash_mp9941::UpdateFirmware()
{
    auto start = beginUpdate();
    if (start.malformed)
    {
        return 0;
    }
    auto& config = start.config;
    // Protection has to be off before writeLines starts, hence the early return and the 100 ms
    // pause after the unlock.
    if (!selectPage(*this, 0) ||
        !writeByte(*this, cmdWriteProtect, unlockValue))
    {
        error() << "Error: Failed unlock Write protection";
        return 0;
    }
    common::time::sleepFor(100ms);
    if (writeLines(config, "Error: Setting page number to current page failed",
                   "") == 0)
    {
        return 0;
    }
    return commit();
}

// Called only after all lines were written, so a failed write never triggers the store. The store
// command goes out on page 1, gets 100 ms to work, and page 0 is selected again before success is
// reported. Returns 1 or 0, which UpdateFirmware passes on.
int railflash_mp9941::commit()
{
    if (!selectPage(*this, 1))
    {
        error() << "Error: Writing byte data to set the page number to 1 "
                   "failed";
        return 0;
    }
    if (!sendByte(*this, cmdStore))
    {
        error() << "Error: Writing byte data to register 17 failed";
        return 0;
    }
    common::time::sleepFor(100ms);
    if (!selectPage(*this, 0))
    {
        error() << "Error: Writing byte data to set the page number to 0 "
                   "failed";
        return 0;
    }
    rf::info() << "INFO: VR Update MP9941 for 0x" << hexText(slaveAddress)
               << " complete";
    return 1;
}
