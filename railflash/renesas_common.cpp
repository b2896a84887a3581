/*
 * Provides the transfers, register reads and file handling on which the Renesas jobs are built.
 * Register reads go through readDma, which selects an address and then fetches four bytes.
 * Failures come back as false, nullopt or 0, mostly logged where they occur, so callers can simply
 * stop. The open file descriptor belongs to the caller, and the address last written to the DMA
 * window stays in effect between calls.
 */
#include "renesas_common.hpp"

#include "log.hpp"

extern "C"
{
#include <i2c/smbus.h>
}

#include <fstream>
#include <utility>

namespace rf::renesas
{

namespace
{

// Configuration files are a few kilobytes; anything far larger is not one.
constexpr std::streamoff maxFileSize = 16 << 20;
constexpr int minimumSlots = 6;
constexpr int statusPolls = 10;

} // namespace

Controller::Controller(std::string targetName, uint32_t expectedCrc,
                       std::string model, uint16_t slaveAddress,
                       std::string configPath) :
    railflash(std::move(targetName), expectedCrc, std::move(model),
              slaveAddress, std::move(configPath))
{
    // An inherited member, so it is assigned in the body; a constructor's initializer list cannot
    // name a member of its base.
    driverFolder = "/sys/bus/i2c/drivers/isl68137/";
}

bool writeWord(int fd, uint8_t command, uint16_t value)
{
    return i2c_smbus_write_word_data(fd, command, value) == 0;
}

// A short answer counts as failure: four bytes for a length of 5 give false, so callers need not
// look for missing bytes. SMBus limits a block to 32 bytes, so a larger length cannot succeed.
bool blockRead(int fd, uint8_t command, uint8_t* data, uint8_t length)
{
    return i2c_smbus_read_i2c_block_data(fd, command, length, data) == length;
}

// length must stay within the 32 bytes of an SMBus block.
bool blockWrite(int fd, uint8_t command, const uint8_t* data, uint8_t length)
{
    return i2c_smbus_write_i2c_block_data(fd, command, length, data) == 0;
}

std::optional<Word> readDma(int fd, uint16_t address,
                            const char* addressFailure, const char* readFailure)
{
    // The address has to be written before the data command, which would otherwise return the word
    // at whatever address was selected earlier. A caller may write to dmaDataCmd afterwards to
    // change the same register.
    if (!writeWord(fd, dmaAddressCmd, address))
    {
        error() << addressFailure;
        return std::nullopt;
    }
    Word word{};
    if (!blockRead(fd, dmaDataCmd, word.data(), 4))
    {
        error() << readFailure;
        return std::nullopt;
    }
    return word;
}

std::optional<Word> readDmaRegister(int fd, uint16_t address)
{
    return readDma(fd, address, "Write to DMA Address Register failed",
                   "Read to DMA Address Register failed");
}

int reportCrc(uint32_t deviceCrc, uint32_t expectedCrc)
{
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

bool enoughSlots(int fd, uint16_t address, int* slotsOut)
{
    auto word = readDma(fd, address,
                        "Find Available NVM slots: Setting DMA address failed",
                        "Find Available NVM slots: DMA read failed");
    if (!word)
    {
        return false;
    }
    // The count is taken from byte 0 alone and is stored before the limit is tested, so a caller
    // also gets it on refusal. Five slots are refused and six are accepted.
    int slots = (*word)[0];
    if (slotsOut != nullptr)
    {
        *slotsOut = slots;
    }
    info() << "Number of available NVM slots = " << slots;
    if (slots < minimumSlots)
    {
        error() << "Available NVM slots is less than 5.Hence aborting the "
                   "update";
        return false;
    }
    return true;
}

std::optional<std::vector<std::string>> idLines(const std::string& path)
{
    auto text = readTextFile(path);
    if (!text)
    {
        error() << "Open() config file failed";
        return std::nullopt;
    }
    auto views = splitLines(*text);
    if (views.empty())
    {
        error() << "Failed to read device id from config file";
        return std::nullopt;
    }
    // The lines are copied into strings of their own because the text they were split from is
    // destroyed on return.
    return std::vector<std::string>(views.begin(), views.end());
}

std::optional<Revisions> readRevisions(int fd, uint8_t command,
                                       const std::vector<std::string>& lines,
                                       const std::string& path)
{
    std::array<uint8_t, 5> block{};
    if (!blockRead(fd, command, block.data(), 5))
    {
        error() << "Failed to read device revision from the VR device";
        return std::nullopt;
    }
    uint32_t device = littleEndian(block.data() + 1);
    info() << "Device revision from VR device = 0x" << std::hex << device;
    // idLines guarantees one line, not two, so the second has to be checked before it is indexed.
    if (lines.size() < 2)
    {
        error() << "Failed to read device revision from config file";
        return std::nullopt;
    }
    auto file = renesasWideField(lines[1]);
    if (!file)
    {
        logMalformed(path, {2, "no device revision in characters 8 to 15"});
        return std::nullopt;
    }
    info() << "Device revision from config file = 0x" << std::hex << *file;
    return Revisions{device, *file};
}

// Running out of polls is not nullopt: the last status comes back with done false, so the caller
// can decode why programming failed. There is no delay between reads, so any waiting is up to the
// caller.
std::optional<ProgrammerStatus> pollProgrammer(int fd, uint16_t address)
{
    ProgrammerStatus result{};
    for (int poll = 0; poll < statusPolls && !result.done; ++poll)
    {
        auto word = readDma(
            fd, address,
            "Poll programmer status register:Setting DMA register failed",
            "Poll programmer status register:DMA read failed");
        if (!word)
        {
            return std::nullopt;
        }
        result.status = *word;
        result.done = (result.status[0] & 0x01) != 0;
    }
    return result;
}

std::optional<Word> readBankStatus(int fd, uint16_t address)
{
    return readDma(fd, address,
                   "Read bank status register:Setting DMA address failed",
                   "Read bank status register: DMA read failed");
}

std::optional<std::string> readTextFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    // The last, partial read sets the stream's fail state, and gcount keeps its bytes from being
    // lost. A file of 5000 bytes yields 4096, then 904 from the failed read, then 0, which ends
    // the loop.
    while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0)
    {
        text.append(buffer, static_cast<size_t>(in.gcount()));
        // Checked while reading, so an oversized or endless source is given up soon after 16 MiB
        // instead of filling memory.
        if (static_cast<std::streamoff>(text.size()) > maxFileSize)
        {
            return std::nullopt;
        }
    }
    // Reaching the end also leaves the stream failed, so bad() is what separates a real read error
    // from a normal finish.
    if (in.bad())
    {
        return std::nullopt;
    }
    return text;
}

int writeConfiguration(int fd, const std::string& path, const char* wordFailure,
                       const char* blockFailure)
{
    auto text = readTextFile(path);
    if (!text)
    {
        line(lvlErr) << "Open() Config file failed";
        return 0;
    }
    auto records = parseRenesasRecords(*text);
    if (records.error)
    {
        logMalformed(path, *records.error);
        return 0;
    }
    // Records are sent in file order, and the first failed transfer ends the job, with the earlier
    // records already on the device. Two-byte records use the block transfer as well; their size
    // just selects the error text.
    for (const auto& write : records.writes)
    {
        auto length = static_cast<uint8_t>(write.data.size());
        if (!blockWrite(fd, write.command, write.data.data(), length))
        {
            line(lvlErr) << (length == 2 ? wordFailure : blockFailure);
            return 0;
        }
    }
    return 1;
}

// The default argument for at is evaluated at the call, so the log names the place that refused
// the file and not this function.
void logMalformed(const std::string& path, const Malformed& error,
                  std::source_location at)
{
    line(lvlErr, at) << "Malformed configuration file " << path << ", line "
                     << error.line << ": " << error.reason;
}

} // namespace rf::renesas
