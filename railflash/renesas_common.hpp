#pragma once

// What the Renesas families share: the driver they bind to, the SMBus
// transfers they make without retries, the DMA window and the registers
// read through it, and reading of their configuration files.

#include "config_file.hpp"
#include "railflash.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

namespace rf::renesas
{

inline constexpr uint8_t dmaAddressCmd = 0xC7;
inline constexpr uint8_t dmaDataCmd = 0xC5;

using Word = std::array<uint8_t, 4>;

// A Renesas job: bound to the isl68137 driver.
class Controller : public railflash
{
  public:
    Controller(std::string targetName, uint32_t expectedCrc, std::string model,
               uint16_t slaveAddress, std::string configPath);
};

bool writeWord(int fd, uint8_t command, uint16_t value);
// An I2C block read that brings all length bytes.
bool blockRead(int fd, uint8_t command, uint8_t* data, uint8_t length);
bool blockWrite(int fd, uint8_t command, const uint8_t* data, uint8_t length);

inline uint32_t littleEndian(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) |
           static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 |
           static_cast<uint32_t>(bytes[3]) << 24;
}

// One word of the DMA window at address; nullopt when a transfer fails
// (logged with the step's texts).
std::optional<Word> readDma(int fd, uint16_t address,
                            const char* addressFailure,
                            const char* readFailure);
// The same, with the texts of a plain DMA register read.
std::optional<Word> readDmaRegister(int fd, uint16_t address);

// The CRC report of crcCheckSum: 1 when the device holds the expected
// CRC, 0 when it differs.
int reportCrc(uint32_t deviceCrc, uint32_t expectedCrc);

// The free NVM slots at address, stored in slotsOut when given; false
// when fewer than six are left or they cannot be read (logged).
bool enoughSlots(int fd, uint16_t address, int* slotsOut);

// The lines of the configuration file the ID checks read; nullopt when
// it cannot be read or is empty (logged).
std::optional<std::vector<std::string>> idLines(const std::string& path);

// The device's revision (command's block, bytes 1 to 4) and the file's
// (its second line); nullopt when either cannot be read (logged).
struct Revisions
{
    uint32_t device;
    uint32_t file;
};
std::optional<Revisions> readRevisions(int fd, uint8_t command,
                                       const std::vector<std::string>& lines,
                                       const std::string& path);

// Polls the programmer status at address until bit 0 is set, at most
// ten times; nullopt when a transfer fails (logged).
struct ProgrammerStatus
{
    Word status;
    bool done;
};
std::optional<ProgrammerStatus> pollProgrammer(int fd, uint16_t address);

// One word of bank status at address; nullopt when it cannot be read
// (logged).
std::optional<Word> readBankStatus(int fd, uint16_t address);

// The whole file; nullopt when it cannot be opened or read.
std::optional<std::string> readTextFile(const std::string& path);

// Writes every record of a configuration file, checked whole first so a
// bad line never leaves a regulator half written.  1 done, 0 failure
// (logged; the write-failure texts name the record size).
int writeConfiguration(int fd, const std::string& path, const char* wordFailure,
                       const char* blockFailure);

// The error line of a file that must not be programmed, at the place of
// the job that refuses it.
void logMalformed(const std::string& path, const Malformed& error,
                  std::source_location at = std::source_location::current());

} // namespace rf::renesas
