#pragma once

// What the Infineon jobs share: the driver they bind to, the
// configuration file's checksum check;
// for the XDPE jobs the controller's command interface (argument
// block at 0xFD, command code at 0xFE, result block back from 0xFD), the
// scratchpad registers, and their SMBus transfers, each tried once.

#include "railflash.hpp"

#include <array>
#include <cstdint>
#include <string>

namespace rf::xdpe
{

inline constexpr uint8_t regDeviceId = 0xAD;
inline constexpr uint8_t regCommand = 0xFE;
inline constexpr uint8_t regCommandData = 0xFD;
inline constexpr uint8_t regScratchpadAddress = 0xCE;
inline constexpr uint8_t regScratchpadData = 0xDE;

using Block = std::array<uint8_t, 32>;
using Dword = std::array<uint8_t, 4>;

// An SMBus block read; the count, 0 or less on failure.
int blockRead(int fd, uint8_t reg, Block& out);
bool blockWrite(int fd, uint8_t reg, const Dword& bytes);
bool byteWrite(int fd, uint8_t reg, uint8_t value);

} // namespace rf::xdpe

namespace rf::infineon
{

// An Infineon job: bound to the xdpe12284 driver.
class Controller : public railflash
{
  public:
    Controller(std::string targetName, uint32_t expectedCrc, std::string model,
               uint16_t slaveAddress, std::string configPath);
};

// An XDPE job: the controller keeps no status of an upload to read back,
// so the outcome is carried by UpdateFirmware alone and ValidateFirmware
// reports success without a device access.
class XdpeController : public Controller
{
  public:
    using Controller::Controller;

    int ValidateFirmware() override;
};

// 0 when the configuration file's checksum line holds the expected CRC;
// -1 (logged) when the file cannot be read, or its checksum is malformed
// or another.  family names the part in the line with the checksum.
int checkConfigChecksum(const std::string& path, uint32_t expectedCrc,
                        const char* family);

} // namespace rf::infineon
