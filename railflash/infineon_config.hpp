#pragma once

// Parsers of the Infineon configuration files (XDPE sections, the XDPE
// patch header, the TDA register block).  Pure, like the Renesas ones: a
// file is read whole and refused with the line at fault before anything
// reaches a regulator.

#include "config_file.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rf::infineon
{

// The value of the first line holding "Configuration Checksum : 0x"
// followed by upper-case hexadecimal digits; 0 when no line has one.
struct Checksum
{
    uint32_t value = 0;
    bool found = false;
    std::optional<Malformed> error; // more digits than 32 bits hold
};
Checksum findChecksum(std::string_view text);

// A word of a section as four bytes, least significant first: the text's
// leading hexadecimal digits (none give 0), cut to 32 bits.
std::array<uint8_t, 4> formatDword(std::string_view word);

// The sections of an XDPE configuration's data block: word 0 the section
// code, word 1 the section CRC in its low 16 bits, all words loaded.
struct XdpeSections
{
    std::vector<std::vector<std::string>> sections;
    int partialSection = 0; // number of the last "XV0 Partial" header
    uint16_t partialCrc = 0;
    std::optional<Malformed> error;
};
XdpeSections parseXdpeSections(std::string_view text);

// The header of an XDPE patch image.
struct XdpePatchHeader
{
    uint8_t headerCode = 0;
    uint16_t patchSize = 0;
    uint32_t firmwareCode = 0;
};
inline constexpr size_t xdpePatchHeaderSize = 24;
inline constexpr uint8_t xdpePatchHeaderCode = 0x10;
// nullopt when the file is too short to hold the header.
std::optional<XdpePatchHeader> parseXdpePatchHeader(std::string_view image);

// One data line of a TDA configuration: bytes for consecutive registers
// of a page, those outside the writable table already dropped.
struct TdaWrite
{
    std::string word; // the line's address word, echoed as it stands
    uint8_t page;
    std::vector<std::pair<uint8_t, uint8_t>> registers; // register, byte
};

struct TdaConfig
{
    std::vector<TdaWrite> lines;
    std::optional<Malformed> error;
};
TdaConfig parseTdaConfig(std::string_view text);

// The writable TDA registers, as (page, register).
struct Mem_addr
{
    int page;
    int reg;
};
extern const std::vector<Mem_addr> mem_addr;
int pairExists(const std::vector<Mem_addr>& table, size_t count, int page,
               int reg);

} // namespace rf::infineon
