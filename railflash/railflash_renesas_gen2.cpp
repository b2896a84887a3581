#include "railflash_renesas_gen2.hpp"

#include "log.hpp"
#include "renesas_common.hpp"
#include "time.hpp"

#include <chrono>
#include <source_location>
#include <utility>

namespace
{

using namespace std::chrono_literals;
using namespace rf::renesas;
using Here = std::source_location;

constexpr uint16_t dmaCrc = 0x003F;
constexpr uint16_t dmaNvmSlots = 0x00C2;
constexpr uint16_t dmaProgrammerStatus = 0x0707;
constexpr uint16_t dmaBankStatusLow = 0x0709;
constexpr uint16_t dmaBankStatusHigh = 0x070A;
constexpr uint8_t cmdDeviceId = 0xAD;
constexpr uint8_t cmdDeviceRevision = 0xAE;
constexpr int minimumSlots = 6;
constexpr uint32_t lastRefusedRevision = 0x02000002;
constexpr int statusPolls = 10;

RailflashLogger error(Here at = Here::current())
{
    return rf::line(rf::lvlErr, at);
}

RailflashLogger info(Here at = Here::current())
{
    return rf::line(rf::lvlInfo, at);
}

} // namespace

railflash_renesas_gen2::railflash_renesas_gen2(std::string targetName,
                                               uint32_t expectedCrc,
                                               std::string model,
                                               uint16_t slaveAddress,
                                               std::string configPath) :
    railflash(std::move(targetName), expectedCrc, std::move(model),
              slaveAddress, std::move(configPath))
{
    driverFolder = "/sys/bus/i2c/drivers/isl68137/";
}

// An unreadable CRC counts as a different one: the flow then goes on to
// the slot and ID checks, which fail on a device that does not answer.
int railflash_renesas_gen2::crcCheckSum(bool /*isOnlyReadWriteCycles*/)
{
    if (!writeWord(fd, dmaAddressCmd, dmaCrc))
    {
        error() << "Write to DMA Address Register failed";
        return 0;
    }
    Word word{};
    if (!blockRead(fd, dmaDataCmd, word.data(), 4))
    {
        error() << "Read to DMA Address Register failed";
        return 0;
    }
    uint32_t deviceCrc = littleEndian(word.data());
    info() << "CRC from the device = 0x" << std::hex << deviceCrc;
    info() << "CRC from the manifest file = 0x" << std::hex << expectedCrc;
    if (deviceCrc == expectedCrc)
    {
        error() << "Device CRC matches with file CRC. Skipping the update";
        return 1;
    }
    info() << "CRC not matched with the previous image. Continuing the update";
    return 0;
}

int railflash_renesas_gen2::isUpdatable(int* writeCyclesLeft,
                                        bool /*addressCheckWaived*/,
                                        bool isOnlyReadWriteCycles)
{
    if (readSlots(writeCyclesLeft) != 0)
    {
        return -1;
    }
    if (isOnlyReadWriteCycles)
    {
        return 0;
    }
    return idAndRevisionMatch() ? 0 : -1;
}

int railflash_renesas_gen2::readSlots(int* writeCyclesLeft)
{
    if (!writeWord(fd, dmaAddressCmd, dmaNvmSlots))
    {
        error() << "Find Available NVM slots: Setting DMA address failed";
        return -1;
    }
    Word word{};
    if (!blockRead(fd, dmaDataCmd, word.data(), 4))
    {
        error() << "Find Available NVM slots: DMA read failed";
        return -1;
    }
    int slots = word[0];
    if (writeCyclesLeft != nullptr)
    {
        *writeCyclesLeft = slots;
    }
    info() << "Number of available NVM slots = " << slots;
    if (slots < minimumSlots)
    {
        error() << "Available NVM slots is less than 5.Hence aborting the "
                   "update";
        return -1;
    }
    return 0;
}

bool railflash_renesas_gen2::idAndRevisionMatch()
{
    std::array<uint8_t, 5> block{};
    if (!blockRead(fd, cmdDeviceId, block.data(), 5))
    {
        error() << "Failed to read device ID from the VR device";
        return false;
    }
    unsigned deviceId = block[2];
    info() << "Device ID from the VR = " << deviceId;
    auto text = readTextFile(configPath);
    if (!text)
    {
        error() << "Open() config file failed";
        return false;
    }
    auto lines = rf::splitLines(*text);
    if (lines.empty())
    {
        error() << "Failed to read device id from config file";
        return false;
    }
    auto fileId = rf::renesasGen2Id(lines[0]);
    if (!fileId)
    {
        logMalformed(configPath, {1, "no device ID in characters 12 and 13"});
        return false;
    }
    info() << "Device ID from config file = " << unsigned{*fileId};
    if (deviceId != *fileId)
    {
        error() << "VR device id and file devie did not match.Update failed";
        return false;
    }
    info() << "VR device id and file devie id matched";
    if (!blockRead(fd, cmdDeviceRevision, block.data(), 5))
    {
        error() << "Failed to read device revision from the VR device";
        return false;
    }
    uint32_t deviceRevision = littleEndian(block.data() + 1);
    info() << "Device revision from VR device = 0x" << std::hex
           << deviceRevision;
    if (lines.size() < 2)
    {
        error() << "Failed to read device revision from config file";
        return false;
    }
    auto fileRevision = rf::renesasWideField(lines[1]);
    if (!fileRevision)
    {
        logMalformed(configPath,
                     {2, "no device revision in characters 8 to 15"});
        return false;
    }
    info() << "Device revision from config file = 0x" << std::hex
           << *fileRevision;
    if (deviceRevision <= lastRefusedRevision)
    {
        error() << "The device revision number is lesser than "
                   "2.0.0.3.Contact Renesas for support";
        return false;
    }
    if ((deviceRevision >> 24) != (*fileRevision >> 24))
    {
        error() << "File Revision didnot match with Device Revision. Aborting "
                   "the update";
        return false;
    }
    return true;
}

int railflash_renesas_gen2::UpdateFirmware()
{
    return writeConfiguration(fd, configPath,
                              "Writing word data to the device failed ",
                              "Writing block data to the device failed ");
}

// 1 when the programmer finished, 0 on failure (logged).
int railflash_renesas_gen2::pollProgrammer()
{
    Word status{};
    for (int poll = 0; poll < statusPolls; ++poll)
    {
        if (!writeWord(fd, dmaAddressCmd, dmaProgrammerStatus))
        {
            error() << "Poll programmer status register:Setting DMA register "
                       "failed";
            return 0;
        }
        if (!blockRead(fd, dmaDataCmd, status.data(), 4))
        {
            error() << "Poll programmer status register:DMA read failed";
            return 0;
        }
        if ((status[0] & 0x01) != 0)
        {
            return 1;
        }
    }
    error() << "Bit 0 of programmer status register is 0. Programming has "
               "failed. Decoding the bits";
    if ((status[0] & 0x10) != 0)
    {
        error() << "CRC mismatch exists within the configuration data";
    }
    if ((status[0] & 0x40) != 0)
    {
        error() << "the CRC check fails on the OTP memory";
    }
    if ((status[1] & 0x01) != 0)
    {
        error() << "The HEX file contains more configurations than are "
                   "available";
    }
    return 0;
}

int railflash_renesas_gen2::ValidateFirmware()
{
    common::time::sleepFor(2s);
    if (pollProgrammer() == 0)
    {
        return 0;
    }
    error() << "PROGRAMMER_STATUS register polling success";
    common::time::sleepFor(2s);
    if (!decodeBankWord(dmaBankStatusLow, 0) ||
        !decodeBankWord(dmaBankStatusHigh, 8))
    {
        return 0;
    }
    return 1;
}

bool railflash_renesas_gen2::decodeBankWord(uint16_t address,
                                            unsigned firstBank)
{
    if (!writeWord(fd, dmaAddressCmd, address))
    {
        error() << "Read bank status register:Setting DMA address failed";
        return false;
    }
    Word word{};
    if (!blockRead(fd, dmaDataCmd, word.data(), 4))
    {
        error() << "Read bank status register: DMA read failed";
        return false;
    }
    bool first = firstBank == 0;
    for (unsigned i = 0; i < 8; ++i)
    {
        unsigned bank = firstBank + i;
        unsigned code = (word[i / 2] >> (i % 2 * 4)) & 0x0F;
        switch (code)
        {
            case 0:
                error() << "Bank " << bank
                        << (first ? " : Unaffected" : " Unaffected");
                break;
            case 1:
                error() << "Bank " << bank
                        << (first ? " : Bank Written (No Failures) "
                                  : " : Bank Written (No Failures)");
                break;
            case 2:
                error() << "Bank " << bank << " : Reserved";
                break;
            case 4:
                error() << "CRC mismatch RAM for bank = " << bank;
                return false;
            case 8:
                error() << "CRC mismatch OTP for bank = " << bank;
                return false;
            default:
                break;
        }
    }
    return true;
}
