/*
 * Checks, programs and validates an Infineon TDA regulator through plain reads and writes on the
 * job's descriptor, without the retries of I2cRetryOperation. The device has to be open first.
 * crcCheckSum also counts the used user sections, and isUpdatable derives the remaining write
 * cycles from that count, so crcCheckSum has to run before it. UpdateFirmware writes the
 * configuration's registers and then gives the program command; ValidateFirmware goes through the
 * same lines with walk and reads them back. Each of these four operations selects page 0 itself,
 * because walk leaves the device on the page of its last line.
 */
#include "railflash_infineon_tda.hpp"

#include "crc_report.hpp"
#include "hex.hpp"
#include "infineon_common.hpp"
#include "infineon_config.hpp"
#include "log.hpp"
#include "renesas_common.hpp"
#include "time.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <utility>

namespace
{

using namespace std::chrono_literals;
using rf::error;
using rf::hexText;
using rf::info;

constexpr uint8_t regPage = 0xFF;
constexpr uint8_t regRevision = 0xFD;
constexpr uint8_t regUsedSections = 0xB8;
constexpr uint8_t regUnlock = 0xD4;
constexpr uint8_t regUserCommand = 0xD6;
constexpr uint8_t regProgramStatus = 0xD7;
constexpr uint8_t regCrcHigh = 0xAE;
constexpr uint8_t regCrcLow = 0xB0;
constexpr uint8_t cmdCrc = 0x41;     // "A"
constexpr uint8_t cmdProgram = 0x42; // "B"
constexpr uint8_t argAll = 0x3F;     // "?"
// Only this bit of the status decides: 0x81 passes, 0x7F does not.
constexpr uint8_t statusOk = 0x80;
constexpr uint16_t revisionR5 = 0xA805;
constexpr int userSections = 13;
// Counting may go beyond the 13 sections that can be programmed; isUpdatable therefore tests with
// >=, and a count of 14 or 15 never yields negative write cycles.
constexpr int maxCountedSections = 15;
constexpr const char* pageZeroFailure =
    "Error: Changing page number to 0 failed";

// The device sends the low byte first: 05 A8 is read as 0xA805.
uint16_t littleEndian16(const uint8_t* b)
{
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}

// Counts from bit 0 up to the first clear bit, so 0x0007 gives 3 and 0x000B gives 2, whatever is
// set above the gap.
int consecutiveOnes(uint16_t bits)
{
    int count = 0;
    while (count < maxCountedSections && (bits & (1U << count)) != 0)
    {
        ++count;
    }
    return count;
}

} // namespace

// The first byte is the register, the rest its data, all in one write() and so in one bus
// transaction. A partial write counts as a failure, and nothing is repeated.
int write_bytes_to_TDA(int fd, const uint8_t* bytes, unsigned length)
{
    if (write(fd, bytes, length) != static_cast<ssize_t>(length))
    {
        error() << "Error: Write - Failed to write to the i2c Bus";
        return -1;
    }
    return 0;
}

// Sends the register number and fetches the data in two separate transactions, so the device has
// to remember the register in between. The buffer is to be used only when the result is 0.
int read_bytes_from_TDA(int fd, uint8_t reg, uint8_t* buffer, unsigned length)
{
    if (write(fd, &reg, 1) != 1)
    {
        error() << "Error: Read - Failed to write to the i2c bus";
        return -1;
    }
    if (read(fd, buffer, length) != static_cast<ssize_t>(length))
    {
        error() << "Error: Failed to read from the bus";
        return -1;
    }
    return 0;
}

bool railflash_infineon_tda::selectPage(uint8_t page, const char* failure)
{
    const uint8_t bytes[] = {regPage, page};
    if (write_bytes_to_TDA(fd, bytes, 2) != 0)
    {
        error() << failure;
        return false;
    }
    return true;
}

// Only hands the command over and does not wait for its end. Callers sleep before they ask
// statusGood: 200 ms after a CRC command, 1 s after programming.
bool railflash_infineon_tda::userCommand(uint8_t letter, uint8_t argument)
{
    const uint8_t bytes[] = {regUserCommand, letter, argument};
    if (write_bytes_to_TDA(fd, bytes, 3) != 0)
    {
        error() << "Error:User Program Command: Failed to write data";
        return false;
    }
    return true;
}

// Judges the command given last, for CRC requests as well as for programming; the second message
// is the same for both. A failed read and a clear status bit both give false.
bool railflash_infineon_tda::statusGood(const char* readFailure)
{
    uint8_t status = 0;
    if (read_bytes_from_TDA(fd, regProgramStatus, &status, 1) != 0)
    {
        error() << readFailure;
        return false;
    }
    if ((status & statusOk) == 0)
    {
        error() << "User section programming failed";
        return false;
    }
    return true;
}

int railflash_infineon_tda::crcCheckSum(bool isOnlyReadWriteCycles)
{
    uint8_t bytes[2] = {};
    if (!selectPage(0, pageZeroFailure))
    {
        return -1;
    }
    if (read_bytes_from_TDA(fd, regPage, bytes, 1) != 0)
    {
        error() << "Error: Reading page number failed";
        return -1;
    }
    if (read_bytes_from_TDA(fd, regUsedSections, bytes, 2) != 0)
    {
        error() << "Error: Reading register 0xB8 failed";
        return -1;
    }
    // Stored in the job for isUpdatable, so it is set before the early return below.
    usedSections = consecutiveOnes(littleEndian16(bytes));
    if (isOnlyReadWriteCycles)
    {
        // This 0 says nothing about the CRC; in this mode only the section count was wanted.
        return 0;
    }
    // Sections are numbered from 0, so with 3 used the CRC of the latest is asked for as section
    // 2.
    const auto section = static_cast<uint8_t>(usedSections - 1);
    std::printf("0x%02X 0x%02X 0x%02X \n", regUserCommand, cmdCrc, section);
    // Flushed at once so that the line is not held in the stdio buffer while the command runs.
    std::fflush(stdout);
    if (!userCommand(cmdCrc, section))
    {
        return -1;
    }
    common::time::sleepFor(200ms);
    if (!statusGood("Error: Reading prog reg status failed"))
    {
        return -1;
    }
    if (read_bytes_from_TDA(fd, regCrcHigh, bytes, 2) != 0)
    {
        error() << "Error: Reading CRC reg failed";
        return -1;
    }
    // The CRC comes in two halves, each with its low byte first: 34 12 from the high register and
    // 78 56 from the low one give 0x12345678. The cast comes before the shift so that it is done
    // in 32 unsigned bits.
    uint32_t deviceCrc = static_cast<uint32_t>(littleEndian16(bytes)) << 16;
    if (read_bytes_from_TDA(fd, regCrcLow, bytes, 2) != 0)
    {
        error() << "Error: Reading CRC reg 2 failed";
        return -1;
    }
    deviceCrc += littleEndian16(bytes);
    info() << "CRC from the device = 0x" << hexText(deviceCrc);
    info() << "CRC from the manifest file = 0x" << hexText(expectedCrc);
    if (rf::reportCrcMatch(deviceCrc, expectedCrc, slaveAddress, 4))
    {
        return 1;
    }
    info() << "CRC didnot match with previous image. Continuing the update";
    return 0;
}

// Refuses on a wrong silicon revision first, then on spent sections, and last on the file's
// checksum. A count of -127 tells the caller that the cycles could not be determined, unlike 0,
// which means that none are left. writeCyclesLeft must not be null, as it is written on each path.
int railflash_infineon_tda::isUpdatable(int* writeCyclesLeft,
                                        bool /*addressCheckWaived*/,
                                        bool isOnlyReadWriteCycles)
{
    uint8_t bytes[2] = {};
    if (!selectPage(0, pageZeroFailure))
    {
        *writeCyclesLeft = -127;
        return -1;
    }
    if (read_bytes_from_TDA(fd, regRevision, bytes, 2) != 0)
    {
        error() << "Error: Reading page number failed";
        *writeCyclesLeft = -127;
        return -1;
    }
    const uint16_t revision = littleEndian16(bytes);
    // Masking bit 8 lets two revisions pass, 0xA805 and 0xA905.
    if ((revision & ~0x100U) != revisionR5)
    {
        error() << "Silicon revision from VR device = 0x" << hexText(revision);
        error() << "VR device silicion revision is not compatible for the "
                   "update. Aborting the process...";
        *writeCyclesLeft = -127;
        return -1;
    }
    info() << "R5 Silicon revision 0x" << hexText(revision) << " matched";
    // With every user section used there is none left to program.
    if (usedSections >= userSections)
    {
        *writeCyclesLeft = 0;
        error() << "OTP for user section is not available";
        return -2;
    }
    *writeCyclesLeft = userSections - usedSections;
    info() << "Number of write cycles remaining for VR device 0x"
           << hexText(slaveAddress) << " is " << *writeCyclesLeft;
    if (isOnlyReadWriteCycles)
    {
        // The file is not looked at when only the cycles are wanted.
        return 0;
    }
    return rf::infineon::checkConfigChecksum(configPath, expectedCrc, "TDA");
}

int railflash_infineon_tda::UpdateFirmware()
{
    // Nothing is written, and no user section spent, for a file that
    // cannot be read whole.
    auto text = rf::renesas::readTextFile(configPath);
    if (!text)
    {
        error() << "Error: Failed to open config file";
        return 0;
    }
    auto config = rf::infineon::parseTdaConfig(*text);
    if (config.error)
    {
        rf::renesas::logMalformed(configPath, *config.error);
        return 0;
    }
    if (!selectPage(0, pageZeroFailure))
    {
        return 0;
    }
    // Has to come before the register writes of walk, which are made to the registers this
    // unlocks.
    const uint8_t unlock[] = {regUnlock, 0x03};
    if (write_bytes_to_TDA(fd, unlock, 2) != 0)
    {
        error() << "Error: Unlocking i2c and PMBus registers failed";
        return 0;
    }
    auto writeOne = [this](uint8_t reg, uint8_t byte) {
        const uint8_t bytes[] = {reg, byte};
        if (write_bytes_to_TDA(fd, bytes, 2) != 0)
        {
            error() << "Error: Writing data 0x" << hexText(byte)
                    << " to register 0x" << hexText(reg);
            return false;
        }
        return true;
    };
    // The order carries the logic: all registers are written, page 0 is selected again because
    // walk has moved away from it, and only then is the program command given. A failure in any
    // step skips the ones after it, so a partly written configuration is not programmed.
    if (!walk(config, writeOne) || !selectPage(0, pageZeroFailure) ||
        !userCommand(cmdProgram, argAll))
    {
        return 0;
    }
    common::time::sleepFor(1s);
    if (!statusGood("Error: Reading Program Status Register failed"))
    {
        return 0;
    }
    info() << "User section programming success";
    return 1;
}

// Calls each for the registers in file order, with the page of their line selected. It stops at
// the first false, whether from a page change or from the callback.
bool railflash_infineon_tda::walk(
    const rf::infineon::TdaConfig& config,
    const std::function<bool(uint8_t, uint8_t)>& each)
{
    // No page is known at the start, so the first line selects its page even when that is page 0.
    int page = -1;
    for (const auto& line : config.lines)
    {
        std::cout << line.word << std::endl;
        if (line.page != page &&
            !selectPage(line.page, "Error: Failed to write page number"))
        {
            return false;
        }
        page = line.page;
        for (const auto& [reg, byte] : line.registers)
        {
            if (!each(reg, byte))
            {
                return false;
            }
        }
    }
    return true;
}

// The verdict rests on the status after a CRC command and on every register being readable. The
// read-back comes second, since walk changes the page that the command needs.
int railflash_infineon_tda::ValidateFirmware()
{
    if (!selectPage(0, pageZeroFailure) || !userCommand(cmdCrc, argAll))
    {
        return 0;
    }
    common::time::sleepFor(200ms);
    if (!statusGood("Error: Reading Program Status Register failed"))
    {
        return 0;
    }
    auto text = rf::renesas::readTextFile(configPath);
    if (!text)
    {
        return 1; // nothing to compare
    }
    auto config = rf::infineon::parseTdaConfig(*text);
    if (config.error)
    {
        rf::renesas::logMalformed(configPath, *config.error);
        return 0;
    }
    // Read-back differences are reported, not counted as a failure.
    auto compareOne = [this](uint8_t reg, uint8_t byte) {
        uint8_t value = 0;
        if (read_bytes_from_TDA(fd, reg, &value, 1) != 0)
        {
            error() << "Error: Reading data 0x" << hexText(byte)
                    << " from register 0x" << hexText(reg) << " failed";
            // Unlike a differing value, a failed read ends the walk and makes the validation fail.
            return false;
        }
        if (value != byte)
        {
            error() << "Error: READ Address: 0x" << hexText(reg)
                    << "  Config Data = 0x" << hexText(byte)
                    << "  Reg Data = 0x" << hexText(value);
        }
        return true;
    };
    return walk(config, compareOne) ? 1 : 0;
}
