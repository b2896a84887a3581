#pragma once

// What the Renesas families share: the SMBus transfers they make without
// retries, the DMA window, and reading of their configuration files.

#include "config_file.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>

namespace rf::renesas
{

inline constexpr uint8_t dmaAddressCmd = 0xC7;
inline constexpr uint8_t dmaDataCmd = 0xC5;

using Word = std::array<uint8_t, 4>;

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
