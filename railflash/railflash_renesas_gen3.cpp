#include "railflash_renesas_gen3.hpp"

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

constexpr uint16_t dmaCrc = 0x0094;
constexpr uint16_t dmaPacketCapture = 0x00A2;
constexpr uint16_t dmaNvmSlots = 0x0035;
constexpr uint16_t dmaProgrammerStatus = 0x007E;
constexpr uint16_t dmaBankStatus = 0x007F;
constexpr uint8_t cmdPacketCaptureDone = 0xE7;
constexpr uint8_t cmdDeviceId = 0xAD;
constexpr uint8_t cmdDeviceRevision = 0xAE;
constexpr unsigned minimumSlots = 6;
constexpr uint32_t minimumRevision = 0x06000000;
constexpr int statusPolls = 10;

RailflashLogger error(Here at = Here::current())
{
    return rf::line(rf::lvlErr, at);
}

RailflashLogger info(Here at = Here::current())
{
    return rf::line(rf::lvlInfo, at);
}

// Programmer status bits 1 to 5 that tell why programming failed.
constexpr std::pair<uint8_t, const char*> statusErrors[] = {
    {0x02, "Bit 1 is set.Programming has failed"},
    {0x04, "The HEX file contains more configurations than are available"},
    {0x08, "CRC mismatch exists within the configuration data"},
    {0x10, "CRC check fails on the OTP memory"},
    {0x20, "Programming has failed! OTP banks consumed"},
};

} // namespace

railflash_renesas_gen3::railflash_renesas_gen3(std::string targetName,
                                               uint32_t expectedCrc,
                                               std::string model,
                                               uint16_t slaveAddress,
                                               std::string configPath) :
    railflash(std::move(targetName), expectedCrc, std::move(model),
              slaveAddress, std::move(configPath))
{
    driverFolder = "/sys/bus/i2c/drivers/isl68137/";
}

int railflash_renesas_gen3::crcCheckSum(bool /*isOnlyReadWriteCycles*/)
{
    info() << "Info: fd file pointer " << fd;
    if (!writeWord(fd, dmaAddressCmd, dmaCrc))
    {
        error() << "Write to DMA Address Register failed";
        return -1;
    }
    Word word{};
    if (!blockRead(fd, dmaDataCmd, word.data(), 4))
    {
        error() << "Read to DMA Address Register failed";
        return -1;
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

int railflash_renesas_gen3::isUpdatable(int* /*writeCyclesLeft*/,
                                        bool /*addressCheckWaived*/,
                                        bool isOnlyReadWriteCycles)
{
    if (isOnlyReadWriteCycles)
    {
        return 0;
    }
    if (!disablePacketCapture() || !enoughSlots() || !idAndRevisionMatch())
    {
        return -1;
    }
    return 0;
}

bool railflash_renesas_gen3::disablePacketCapture()
{
    if (!writeWord(fd, dmaAddressCmd, dmaPacketCapture))
    {
        error() << "Disbale packet capture:Setting the DMA address failed";
        return false;
    }
    Word word{};
    if (!blockRead(fd, dmaDataCmd, word.data(), 4))
    {
        error() << "Disable packet capture: DMA read failed";
        return false;
    }
    word[0] &= static_cast<uint8_t>(~0x20);
    if (!blockWrite(fd, dmaDataCmd, word.data(), 4) ||
        !writeWord(fd, cmdPacketCaptureDone, 0x0002))
    {
        error() << "Finish disable packet capture: DMA write failed";
        return false;
    }
    info() << "Disable packet capture finished";
    return true;
}

bool railflash_renesas_gen3::enoughSlots()
{
    if (!writeWord(fd, dmaAddressCmd, dmaNvmSlots))
    {
        error() << "Find Available NVM slots: Setting DMA address failed";
        return false;
    }
    Word word{};
    if (!blockRead(fd, dmaDataCmd, word.data(), 4))
    {
        error() << "Find Available NVM slots: DMA read failed";
        return false;
    }
    unsigned slots = word[0];
    info() << "Number of available NVM slots = " << slots;
    if (slots < minimumSlots)
    {
        error() << "Available NVM slots is less than 5.Hence aborting the "
                   "update";
        return false;
    }
    return true;
}

bool railflash_renesas_gen3::idAndRevisionMatch()
{
    std::array<uint8_t, 5> block{};
    if (!blockRead(fd, cmdDeviceId, block.data(), 5))
    {
        error() << "Failed to read device ID from the VR device";
        return false;
    }
    uint32_t deviceId = littleEndian(block.data() + 1);
    info() << "Device ID from the VR = 0x" << std::hex << deviceId;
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
    auto fileId = rf::renesasWideField(lines[0]);
    if (!fileId)
    {
        logMalformed(configPath, {1, "no device ID in characters 8 to 15"});
        return false;
    }
    info() << "Device ID from config file = 0x" << std::hex << *fileId;
    if (deviceId != *fileId)
    {
        error() << "VR device id and file devie did not match.Update failed";
        return false;
    }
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
    if (deviceRevision < minimumRevision)
    {
        error() << "The device revision number is lesser than "
                   "6.0.0.0.Contact Renesas for support";
        return false;
    }
    if ((*fileRevision >> 24) == 0)
    {
        error() << "File Revision is less than device revision. Aborting the "
                   "update";
        return false;
    }
    error() << "Device Revision and File Revision matched";
    return true;
}

int railflash_renesas_gen3::UpdateFirmware()
{
    return writeConfiguration(fd, configPath,
                              "Writing word data to the device failed",
                              "Writing block data to the device failed");
}

int railflash_renesas_gen3::ValidateFirmware()
{
    common::time::sleepFor(2s);
    Word status{};
    bool done = false;
    for (int poll = 0; poll < statusPolls && !done; ++poll)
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
        done = (status[0] & 0x01) != 0;
    }
    if (!done)
    {
        info() << "Bit 0 of programmer status register is 0. Programming has "
                  "failed.Decoding the bits";
        for (const auto& [mask, text] : statusErrors)
        {
            if ((status[0] & mask) != 0)
            {
                error() << text;
            }
        }
        return 0;
    }
    info() << "PROGRAMMER_STATUS register polling success";
    common::time::sleepFor(2s);
    if (!writeWord(fd, dmaAddressCmd, dmaBankStatus))
    {
        error() << "Read bank status register:Setting DMA address failed";
        return 0;
    }
    Word banks{};
    if (!blockRead(fd, dmaDataCmd, banks.data(), 4))
    {
        error() << "Read bank status register: DMA read failed";
        return 0;
    }
    return decodeBanks(banks.data()) ? 1 : 0;
}

bool railflash_renesas_gen3::decodeBanks(const uint8_t* status)
{
    for (unsigned bank = 0; bank < 8; ++bank)
    {
        unsigned code = (status[bank / 2] >> (bank % 2 * 4)) & 0x0F;
        switch (code)
        {
            case 0:
                info() << " : Unaffected : Bank " << bank;
                break;
            case 1:
                info() << "Bank Written (No Failures) : Bank " << bank;
                break;
            case 2:
                info() << "Reserved : Bank " << bank;
                break;
            case 4:
                info() << "CRC mismatch RAM for bank = " << bank;
                return false;
            case 8:
                info() << "CRC mismatch OTP for bank = " << bank;
                return false;
            default:
                break;
        }
    }
    return true;
}
