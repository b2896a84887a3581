/*
 * Updates a Renesas regulator and reads back how its programming went, using DMA registers for
 * CRC, slots and status and plain block reads for the IDs. isUpdatable needs free NVM slots, then
 * a matching device ID and an acceptable revision. UpdateFirmware just sends the configuration;
 * whether the device accepted it shows in ValidateFirmware, which therefore belongs after it. That
 * method polls the programmer and then decodes two status words covering sixteen banks.
 */
#include "railflash_renesas_gen2.hpp"

#include "log.hpp"
#include "time.hpp"

#include <chrono>

namespace
{

using namespace std::chrono_literals;
using namespace rf::renesas;
using rf::error;
using rf::info;

constexpr uint16_t dmaCrc = 0x003F;
constexpr uint16_t dmaNvmSlots = 0x00C2;
constexpr uint16_t dmaProgrammerStatus = 0x0707;
constexpr uint16_t dmaBankStatusLow = 0x0709;
constexpr uint16_t dmaBankStatusHigh = 0x070A;
constexpr uint8_t cmdDeviceId = 0xAD;
constexpr uint8_t cmdDeviceRevision = 0xAE;
constexpr uint32_t lastRefusedRevision = 0x02000002;

} // namespace

// An unreadable CRC counts as a different one: the flow then goes on to
// the slot and ID checks, which fail on a device that does not answer.
int railflash_renesas_gen2::crcCheckSum(bool /*isOnlyReadWriteCycles*/)
{
    auto word = readDmaRegister(fd, dmaCrc);
    if (!word)
    {
        return 0;
    }
    return reportCrc(littleEndian(word->data()), expectedCrc);
}

int railflash_renesas_gen2::isUpdatable(int* writeCyclesLeft,
                                        bool /*addressCheckWaived*/,
                                        bool isOnlyReadWriteCycles)
{
    // Runs in both modes, because it also fills in writeCyclesLeft; a failure gives -1 even when
    // just the cycles were asked for.
    if (!enoughSlots(fd, dmaNvmSlots, writeCyclesLeft))
    {
        return -1;
    }
    if (isOnlyReadWriteCycles)
    {
        return 0;
    }
    return idAndRevisionMatch() ? 0 : -1;
}

// Compares the device ID first and the revisions after it, and returns false at the first read
// failure or mismatch. The lines taken from the file serve both comparisons.
bool railflash_renesas_gen2::idAndRevisionMatch()
{
    std::array<uint8_t, 5> block{};
    if (!blockRead(fd, cmdDeviceId, block.data(), 5))
    {
        error() << "Failed to read device ID from the VR device";
        return false;
    }
    // Of the five bytes read, only the one at index 2 is compared with the file.
    unsigned deviceId = block[2];
    info() << "Device ID from the VR = " << deviceId;
    auto lines = idLines(configPath);
    if (!lines)
    {
        return false;
    }
    auto fileId = rf::renesasGen2Id((*lines)[0]);
    if (!fileId)
    {
        logMalformed(configPath, {1, "no device ID in characters 12 and 13"});
        return false;
    }
    // Widened to unsigned because a stream prints a byte type as a character, not as a number.
    info() << "Device ID from config file = " << unsigned{*fileId};
    if (deviceId != *fileId)
    {
        error() << "VR device id and file devie did not match.Update failed";
        return false;
    }
    info() << "VR device id and file devie id matched";
    auto revisions = readRevisions(fd, cmdDeviceRevision, *lines, configPath);
    if (!revisions)
    {
        return false;
    }
    if (revisions->device <= lastRefusedRevision)
    {
        error() << "The device revision number is lesser than "
                   "2.0.0.3.Contact Renesas for support";
        return false;
    }
    // Only the top byte has to agree: device 0x02000005 accepts a file with 0x02010000 but refuses
    // one with 0x03000000.
    if ((revisions->device >> 24) != (revisions->file >> 24))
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
int railflash_renesas_gen2::programmerFinished()
{
    // There are three outcomes: no result at all, finished, or a last status word without the done
    // bit, whose error bits are decoded below.
    auto polled = pollProgrammer(fd, dmaProgrammerStatus);
    if (!polled)
    {
        return 0;
    }
    if (polled->done)
    {
        return 1;
    }
    const Word& status = polled->status;
    error() << "Bit 0 of programmer status register is 0. Programming has "
               "failed. Decoding the bits";
    // The bits are tested independently, so several causes can be logged for one failure: a first
    // byte of 0x50 reports both the configuration and the OTP mismatch.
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

// Returns 1 when the programmer finished and no bank reports a CRC mismatch, otherwise 0. The
// two-second waits let the device work before the first poll and settle before the bank words are
// read.
int railflash_renesas_gen2::ValidateFirmware()
{
    common::time::sleepFor(2s);
    if (programmerFinished() == 0)
    {
        return 0;
    }
    error() << "PROGRAMMER_STATUS register polling success";
    common::time::sleepFor(2s);
    // The first word covers banks 0 to 7 and the second banks 8 to 15. If the first fails, the
    // second is not read.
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
    auto word = readBankStatus(fd, address);
    if (!word)
    {
        return false;
    }
    // Affects just the spacing of the messages, which differs between the two words.
    bool first = firstBank == 0;
    for (unsigned i = 0; i < 8; ++i)
    {
        unsigned bank = firstBank + i;
        // Each byte holds two banks, the even one in the low four bits. For i = 5 this takes byte
        // 2 shifted by 4, so a byte of 0x40 gives code 4, a RAM mismatch for bank 5, or for bank
        // 13 in the second word.
        unsigned code = ((*word)[i / 2] >> (i % 2 * 4)) & 0x0F;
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
            // A mismatch ends the decoding at once, so banks after the failing one are not logged.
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
