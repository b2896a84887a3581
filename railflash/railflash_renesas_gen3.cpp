/*
 * Checks that a controller may take a configuration, writes it and judges the outcome. isUpdatable
 * gates the job by turning packet capture off, counting free NVM slots and comparing IDs and
 * revisions. UpdateFirmware ends once the records are sent, so ValidateFirmware has to follow it
 * to learn from the programmer and bank status whether they were stored. isUpdatable returns 0 to
 * proceed and -1 to refuse, while the update and validate steps return 1 for success and 0 for
 * failure.
 */
#include "railflash_renesas_gen3.hpp"

#include "log.hpp"
#include "time.hpp"

#include <chrono>
#include <utility>

namespace
{

using namespace std::chrono_literals;
using namespace rf::renesas;
using rf::error;
using rf::info;

constexpr uint16_t dmaCrc = 0x0094;
constexpr uint16_t dmaPacketCapture = 0x00A2;
constexpr uint16_t dmaNvmSlots = 0x0035;
constexpr uint16_t dmaProgrammerStatus = 0x007E;
constexpr uint16_t dmaBankStatus = 0x007F;
constexpr uint8_t cmdPacketCaptureDone = 0xE7;
constexpr uint8_t cmdDeviceId = 0xAD;
constexpr uint8_t cmdDeviceRevision = 0xAE;
constexpr uint32_t minimumRevision = 0x06000000;

// Programmer status bits 1 to 5 that tell why programming failed.
constexpr std::pair<uint8_t, const char*> statusErrors[] = {
    {0x02, "Bit 1 is set.Programming has failed"},
    {0x04, "The HEX file contains more configurations than are available"},
    {0x08, "CRC mismatch exists within the configuration data"},
    {0x10, "CRC check fails on the OTP memory"},
    {0x20, "Programming has failed! OTP banks consumed"},
};

} // namespace

// Gives three results: 1 for an equal CRC, 0 for a different one and -1 when the register cannot
// be read, so a caller must not treat every nonzero value as a match.
int railflash_renesas_gen3::crcCheckSum(bool /*isOnlyReadWriteCycles*/)
{
    info() << "Info: fd file pointer " << fd;
    auto word = readDmaRegister(fd, dmaCrc);
    if (!word)
    {
        return -1;
    }
    return reportCrc(littleEndian(word->data()), expectedCrc);
}

int railflash_renesas_gen3::isUpdatable(int* /*writeCyclesLeft*/,
                                        bool /*addressCheckWaived*/,
                                        bool isOnlyReadWriteCycles)
{
    if (isOnlyReadWriteCycles)
    {
        return 0;
    }
    // Evaluation stops at the first failure. Packet capture goes off first, so a device refused by
    // the slot or ID check has already been changed.
    if (!disablePacketCapture() || !enoughSlots(fd, dmaNvmSlots, nullptr) ||
        !idAndRevisionMatch())
    {
        return -1;
    }
    return 0;
}

bool railflash_renesas_gen3::disablePacketCapture()
{
    // Read, modify, write: bit 5 of byte 0 is cleared and the other bits go back as read, so 0xFF
    // becomes 0xDF. The write below sets no address of its own and relies on the one this read
    // left in the DMA window.
    auto word = readDma(fd, dmaPacketCapture,
                        "Disbale packet capture:Setting the DMA address failed",
                        "Disable packet capture: DMA read failed");
    if (!word)
    {
        return false;
    }
    (*word)[0] &= static_cast<uint8_t>(~0x20);
    if (!blockWrite(fd, dmaDataCmd, word->data(), 4) ||
        !writeWord(fd, cmdPacketCaptureDone, 0x0002))
    {
        error() << "Finish disable packet capture: DMA write failed";
        return false;
    }
    info() << "Disable packet capture finished";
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
    // Byte 0 of the block is skipped and bytes 1 to 4 are taken low byte first: 0x11, 0x22, 0x33,
    // 0x44 give 0x44332211.
    uint32_t deviceId = littleEndian(block.data() + 1);
    info() << "Device ID from the VR = 0x" << std::hex << deviceId;
    auto lines = idLines(configPath);
    if (!lines)
    {
        return false;
    }
    auto fileId = rf::renesasWideField((*lines)[0]);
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
    auto revisions = readRevisions(fd, cmdDeviceRevision, *lines, configPath);
    if (!revisions)
    {
        return false;
    }
    if (revisions->device < minimumRevision)
    {
        error() << "The device revision number is lesser than "
                   "6.0.0.0.Contact Renesas for support";
        return false;
    }
    if ((revisions->file >> 24) == 0)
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
    // pollProgrammer makes its ten reads without a pause, so the programmer needs this time
    // beforehand or the polls could run out while it is still working.
    common::time::sleepFor(2s);
    auto polled = pollProgrammer(fd, dmaProgrammerStatus);
    if (!polled)
    {
        return 0;
    }
    if (!polled->done)
    {
        info() << "Bit 0 of programmer status register is 0. Programming has "
                  "failed.Decoding the bits";
        // The loop does not stop at a match because several causes can be set together: 0x0C logs
        // both the 0x04 and the 0x08 text.
        for (const auto& [mask, text] : statusErrors)
        {
            if ((polled->status[0] & mask) != 0)
            {
                error() << text;
            }
        }
        return 0;
    }
    info() << "PROGRAMMER_STATUS register polling success";
    common::time::sleepFor(2s);
    auto banks = readBankStatus(fd, dmaBankStatus);
    if (!banks)
    {
        return 0;
    }
    return decodeBanks(banks->data()) ? 1 : 0;
}
// Each status byte holds two banks, the even one in the low four bits. For bank 5 the code is the
// high half of status[2], so 0x10 there means bank 4 has code 0 and bank 5 code 1. The first CRC
// mismatch ends the scan, leaving later banks unlogged.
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
