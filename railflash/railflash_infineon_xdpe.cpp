/*
 * Writes a controller's configuration into OTP over I2C and answers beforehand whether it fits.
 * Device commands share one mailbox: an argument block goes to regCommandData, the code goes to
 * regCommand, and a result, if wanted, is read back from regCommandData, so two commands must not
 * overlap. UpdateFirmware parses the file into sections and takes each one that is not skipped
 * through invalidateOtp, writeDataToScratchpad and uploadDataToOtp, stopping at the first failure.
 * Parsing also sets the two partial globals, so it has to come before any upload that relies on
 * them.
 */
#include "railflash_infineon_xdpe.hpp"

#include "crc_report.hpp"
#include "hex.hpp"
#include "infineon_common.hpp"
#include "log.hpp"
#include "renesas_common.hpp"
#include "time.hpp"

#include <chrono>
#include <iostream>
#include <utility>

// UpdateFirmware numbers sections from 1, so a value of 0 matches no section and each upload then
// takes its CRC from the section's own second word.
int partial_pmbus_section_count_number = 0;
uint16_t partial_crc = 0;

namespace
{

using namespace std::chrono_literals;
using namespace rf::xdpe;
using rf::error;
using rf::hexText;
using rf::info;
using rf::renesas::littleEndian;

constexpr uint8_t cmdReadCrc = 0x2D;
constexpr uint8_t cmdFreeOtp = 0x10;
constexpr uint8_t cmdUpload = 0x11;
constexpr uint8_t cmdInvalidate = 0x12;
constexpr Dword noArgument{0, 0, 0, 0};
constexpr Dword configScratchpad{0x00, 0xF0, 0x05, 0x20};
constexpr std::string_view skippedSection = "00000002";

// OTP bytes one configuration takes, and the part's name in the line
// that says there is no room.
struct OtpPart
{
    uint8_t id;
    unsigned bytes; // 0: not known
    const char* name;
};

// Entries with 0 bytes keep a listed part of unknown size apart from an unlisted id: otpCycles
// refuses both, but with different messages.
constexpr OtpPart otpParts[] = {
    {0xAE, 1632, "XDPE1D2G3B"},
    {0xA5, 1532, "XDPE1D2G3B"},
    {0xAF, 1532, "XDPE192C3D"},
    {0x95, 0, ""},
    {0x96, 0, ""},
    {0x97, 0, ""},
    {0x98, 0, ""},
    {0x99, 0, ""},
};

// The result points into the static table, so it stays valid and must not be freed; an unlisted id
// gives nullptr.
const OtpPart* otpPart(uint8_t id)
{
    for (const auto& part : otpParts)
    {
        if (part.id == id)
        {
            return &part;
        }
    }
    return nullptr;
}

// A command with a zero argument and its result block; count <= 0 when
// a transfer failed (logged).
int command(int fd, uint8_t code, Block& result,
            std::chrono::milliseconds pause = 0ms)
{
    // The argument has to be in place before the code starts the command. If the argument write
    // fails, the short circuit keeps the code from being sent at all.
    if (!blockWrite(fd, regCommandData, noArgument) ||
        !byteWrite(fd, regCommand, code))
    {
        error() << "Error: Failed to write data";
        return -1;
    }
    common::time::sleepFor(pause);
    int count = blockRead(fd, regCommandData, result);
    if (count <= 0)
    {
        error() << "Error: Failed to read data";
    }
    return count;
}

} // namespace

// Returns 1 when the device CRC equals the expected one, 0 when it differs and -1 when the CRC
// could not be read. The 200 ms pause gives the device time to put the result into the command
// data register.
int railflash_infineon_xdpe::crcCheckSum(bool /*isOnlyReadWriteCycles*/)
{
    Block block{};
    if (command(fd, cmdReadCrc, block, 200ms) <= 0)
    {
        return -1;
    }
    uint32_t deviceCrc = littleEndian(block.data());
    info() << "CRC from the device = 0x" << hexText(deviceCrc);
    info() << "CRC from the manifest file = 0x" << hexText(expectedCrc);
    return rf::reportCrcMatch(deviceCrc, expectedCrc, slaveAddress, 4,
                              "\nContinuing the update")
               ? 1
               : 0;
}

// The OTP check runs in both modes, so a caller that asks just for the cycles still gets -1 or -2
// when it fails. The configuration file is looked at only when an update is really intended.
int railflash_infineon_xdpe::isUpdatable(int* writeCyclesLeft,
                                         bool /*addressCheckWaived*/,
                                         bool isOnlyReadWriteCycles)
{
    if (int result = otpCycles(writeCyclesLeft); result != 0)
    {
        return result;
    }
    if (isOnlyReadWriteCycles)
    {
        return 0;
    }
    return rf::infineon::checkConfigChecksum(configPath, expectedCrc, "XDPE");
}

// The write cycles the free OTP space leaves; 0, or the failure result.
int railflash_infineon_xdpe::otpCycles(int* writeCyclesLeft)
{
    Block block{};
    int count = blockRead(fd, regDeviceId, block);
    if (count < 1)
    {
        error() << "Error: Read failed";
        *writeCyclesLeft = -127;
        return -1;
    }
    const OtpPart* part = otpPart(block[1]);
    if (part == nullptr)
    {
        error() << "Part number = 0x" << hexText(block[1])
                << ". Error: No device detected";
        *writeCyclesLeft = -127;
        return -1;
    }
    if (command(fd, cmdFreeOtp, block) <= 0)
    {
        *writeCyclesLeft = -127;
        return -1;
    }
    // Low byte first: bytes 0xC0 and 0x0C give 192 + 12 * 256 = 3264 free bytes, which is 3264 /
    // 1632 = 2 cycles for part 0xAE. The division rounds down, as a partly fitting configuration
    // is no use.
    unsigned freeBytes = block[0] + 256U * block[1];
    info() << "Available size (bytes): " << freeBytes;
    // This must stay ahead of the size comparison: no unsigned value is below 0, so a part with 0
    // bytes would pass that test and reach a division by zero.
    if (part->bytes == 0)
    {
        error() << "Part number write cycles and memory unknown.";
        *writeCyclesLeft = -127;
        return -1;
    }
    // Too little room is a real answer, so the count becomes 0 and the result -2, while the
    // failures above give -127 and -1.
    if (freeBytes < part->bytes)
    {
        *writeCyclesLeft = 0;
        error() << "Available space for 0x" << hexText(slaveAddress) << " "
                << part->name << " is less, can't be programmed";
        return -2;
    }
    *writeCyclesLeft = static_cast<int>(freeBytes / part->bytes);
    info() << "Available cycles for 0x" << hexText(slaveAddress) << " is "
           << *writeCyclesLeft << ". Proceeding with updates..";
    return 0;
}

// Returns 1 when all sections were sent or skipped and 0 at the first failure. Sections uploaded
// before a failure are not undone.
int railflash_infineon_xdpe::UpdateFirmware()
{
    auto parsed = parseCfgFile(configPath);
    if (!parsed)
    {
        error() << "Error: Failed to open config file";
        return 0;
    }
    if (parsed->error)
    {
        rf::renesas::logMalformed(configPath, *parsed->error);
        return 0;
    }
    int number = 0;
    for (const auto& words : parsed->sections)
    {
        // Counted before the skip test, so number is the position among all sections: with a
        // skipped section in second place, the third is still number 3. Moving the increment below
        // the skip would shift the match with the partial section.
        ++number;
        if (words[0] == skippedSection)
        {
            continue;
        }
        // A section needs at least two words: the first names the data to invalidate and the
        // second carries the CRC. Bytes 1 and 0 go in as high and low, and invalidateOtp sends
        // them low first again.
        auto code = rf::infineon::formatDword(words[0]);
        if (invalidateOtp(code[1], code[0], fd) != 0)
        {
            error() << "Invalidate OTP Data has failed. Skipping other steps";
            return 0;
        }
        if (writeDataToScratchpad(words, fd) != 0)
        {
            error() << "Writing Data to Scratchpad has failed. Skipping "
                       "other steps";
            return 0;
        }
        // A section that did not reach OTP fails the job: the sections
        // after it are not written over a half-stored configuration.
        if (uploadDataToOtp(words[1],
                            number == partial_pmbus_section_count_number,
                            fd) != 0)
        {
            error() << "Uploading Data to OTP has failed. Skipping other "
                       "steps";
            return 0;
        }
    }
    return 1;
}

std::optional<std::string> get_file_contents(const std::string& path)
{
    std::cout << path << std::endl;
    return rf::renesas::readTextFile(path);
}

// Both globals are cleared before the parse, so if it throws they hold 0 and not the values of an
// earlier file.
rf::infineon::XdpeSections get_each_section_data(const std::string& text)
{
    partial_crc = 0;
    partial_pmbus_section_count_number = 0;
    auto parsed = rf::infineon::parseXdpeSections(text);
    partial_crc = parsed.partialCrc;
    partial_pmbus_section_count_number = parsed.partialSection;
    return parsed;
}

std::optional<rf::infineon::XdpeSections> parseCfgFile(const std::string& path)
{
    auto text = get_file_contents(path);
    if (!text)
    {
        return std::nullopt;
    }
    return get_each_section_data(*text);
}

int invalidateOtp(uint8_t high, uint8_t low, int fd)
{
    bool sent = blockWrite(fd, regCommandData, {low, high, 0, 0});
    common::time::sleepFor(2ms);
    if (!sent)
    {
        error() << "Error while writing block data to invalidate OTP";
        return -1;
    }
    sent = byteWrite(fd, regCommand, cmdInvalidate);
    common::time::sleepFor(2ms);
    if (!sent)
    {
        error() << "Error while writing byte data to invalidate OTP";
        return -1;
    }
    return 0;
}

// The address is set once; all words, including the first two, then go in order to the same data
// register. A failure part way leaves the scratchpad partly filled, so the caller must not upload
// it.
int writeDataToScratchpad(std::vector<std::string> words, int fd)
{
    bool sent = blockWrite(fd, regScratchpadAddress, configScratchpad);
    common::time::sleepFor(2ms);
    if (!sent)
    {
        error() << "Error while writing initial block data request to "
                   "scratchpad";
        return -1;
    }
    for (const auto& word : words)
    {
        sent =
            blockWrite(fd, regScratchpadData, rf::infineon::formatDword(word));
        common::time::sleepFor(2ms);
        if (!sent)
        {
            error() << "Error while writing block data request to scratchpad";
            return -1;
        }
    }
    return 0;
}

int uploadDataToOtp(const std::string& crcWord, bool partial, int fd)
{
    auto word = rf::infineon::formatDword(crcWord);
    // For an ordinary section the CRC is the first two bytes of its second word, low byte first;
    // the partial section takes the parser's value instead. A partial_crc of 0xABCD is sent as CD
    // AB 00 00.
    uint16_t crc =
        partial ? partial_crc : static_cast<uint16_t>(word[0] | word[1] << 8);
    bool sent = blockWrite(
        fd, regCommandData,
        {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8), 0, 0});
    common::time::sleepFor(2ms);
    if (!sent)
    {
        error() << "Error while uploading block data from scratchpad to OTP";
        return -1;
    }
    sent = byteWrite(fd, regCommand, cmdUpload);
    // The wait is far longer than the 2 ms elsewhere because the device is now copying the
    // scratchpad to OTP, and the next section would begin by invalidating and refilling it.
    common::time::sleepFor(500ms);
    if (!sent)
    {
        error() << "Error while executing byte write command for uploading "
                   "data from scratchpad to OTP";
        return -1;
    }
    return 0;
}
