#pragma once

// Parser of the MPS configuration file: register lines up to "END" and
// identification lines ("KEY" + two separators + hexadecimal value, or
// "CRC_USER"/"CRC_MULTI" + tab + digits) anywhere.

#include "config_file.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rf::mps
{

// One register line: fields 1, 2, 5 and 7 (fields persist from the line
// before when a line has fewer than eight).
struct RegisterLine
{
    uint16_t page;
    uint16_t reg;
    uint32_t value;
    std::string mode; // "1", "2", "3", "B2"; anything else is refused
};

struct RegisterLines
{
    std::vector<RegisterLine> lines;
    std::optional<Malformed> error;
};
RegisterLines parseRegisterLines(std::string_view text);

// The bytes after the command code of a register line's write; nullopt
// for an invalid mode.
std::optional<std::vector<uint8_t>> writeBytes(const RegisterLine& line);

// An identification key: its text and how many characters of its value
// are read.
struct IdKey
{
    std::string_view key;
    size_t width;
};

inline constexpr IdKey mp286xKeys[] = {
    {"MFR ID", 6}, {"IC Device ID", 2}, {"I2C Address", 2}};
inline constexpr IdKey mp9941Keys[] = {
    {"Vendor ID", 4}, {"Product ID", 4}, {"Config ID", 4}, {"I2C Address", 2}};

struct Identification
{
    std::map<std::string, uint32_t, std::less<>> values; // by key
    std::optional<uint32_t> crcUser; // as written; the low 16 bits count
    std::optional<uint32_t> crcMulti;
    // Every CRC line in file order: true for CRC_USER, and its value.
    std::vector<std::pair<bool, uint32_t>> crcLines;
    std::optional<Malformed> error;

    uint32_t value(std::string_view key) const
    {
        auto it = values.find(key);
        return it == values.end() ? 0 : it->second;
    }
    // CRC_USER in the upper, CRC_MULTI in the lower 16 bits.
    uint32_t crc() const
    {
        return (crcUser.value_or(0) & 0xFFFF) << 16 |
               (crcMulti.value_or(0) & 0xFFFF);
    }
};

// A line ending before its key's value column is passed over; a value
// without a hexadecimal digit makes the file malformed.
Identification parseIdentification(std::string_view text,
                                   std::span<const IdKey> keys);

} // namespace rf::mps
