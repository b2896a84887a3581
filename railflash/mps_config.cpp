/*
 * Turns the text of an MPS configuration file into register lines and identification values, and
 * one register line into the bytes of its write. Both parsers go through the text line by line,
 * count lines from 1 for the error they report, and stop at the first malformed one. They share no
 * state, so they can run in either order on the same text. Register parsing ends at "END", while
 * identification parsing reads on to the end.
 */
#include "mps_config.hpp"

#include "hex.hpp"

#include <algorithm>
#include <array>

namespace rf::mps
{

namespace
{

constexpr size_t fieldCount = 8;
// The order matters: readCrc takes the first entry as CRC_USER and the other as CRC_MULTI.
constexpr std::string_view crcKeys[] = {"CRC_USER", "CRC_MULTI"};

// Reads the line's fields over the ones before, as a stream extraction of
// fields 0 to 7 does.
void readFields(std::string_view line, std::array<std::string, fieldCount>& f)
{
    size_t pos = 0;
    for (auto& field : f)
    {
        pos = line.find_first_not_of(" \t\r\v\f", pos);
        if (pos == std::string_view::npos)
        {
            return;
        }
        // For the last field of a line end is npos: substr clips to the line's end, and the next
        // search from npos finds nothing, which ends the loop.
        size_t end = line.find_first_of(" \t\r\v\f", pos);
        field = std::string(line.substr(pos, end - pos));
        pos = end;
    }
}

// A field that is a hexadecimal number as a whole (an "0x" allowed).
std::optional<uint64_t> hexField(std::string_view text, uint64_t max)
{
    if (text.starts_with("0x") || text.starts_with("0X"))
    {
        text.remove_prefix(2);
    }
    // Text such as "12G4" or a lone "0x" is refused as a whole, not read up to the bad character.
    if (text.empty() || !std::ranges::all_of(text, isHexDigit))
    {
        return std::nullopt;
    }
    auto value = leadingHex(text);
    if (!value || *value > max)
    {
        return std::nullopt;
    }
    return value;
}

// The CRC key of a line that holds one; false when its value is too wide.
bool readCrc(std::string_view line, std::string_view key, Identification& id)
{
    auto digits = upperHexAfter(line, std::string(key) + "\t");
    if (!digits)
    {
        return true;
    }
    auto value = leadingHex(*digits);
    if (!value || *value > UINT32_MAX)
    {
        return false;
    }
    const bool user = key == crcKeys[0];
    (user ? id.crcUser : id.crcMulti) = static_cast<uint32_t>(*value);
    // A repeated key overwrites the single value above, so the last one counts in crc(), while
    // this list keeps them all.
    id.crcLines.emplace_back(user, static_cast<uint32_t>(*value));
    return true;
}

} // namespace

RegisterLines parseRegisterLines(std::string_view text)
{
    RegisterLines out;
    std::array<std::string, fieldCount> fields;
    size_t number = 0;
    for (std::string_view line : splitLines(text))
    {
        ++number;
        if (line.substr(0, 3) == "END")
        {
            break;
        }
        readFields(line, fields);
        // The limits are the widths of the RegisterLine members, so the casts below lose nothing.
        auto page = hexField(fields[1], 0xFFFF);
        auto reg = hexField(fields[2], 0xFFFF);
        auto value = hexField(fields[5], 0xFFFFFFFF);
        if (!page || !reg || !value)
        {
            out.error = Malformed{number, "page, register or value is not a "
                                          "hexadecimal number of its width"};
            // Dropping the lines already read keeps a caller from writing the first half of a
            // malformed file.
            out.lines.clear();
            return out;
        }
        out.lines.push_back({static_cast<uint16_t>(*page),
                             static_cast<uint16_t>(*reg),
                             static_cast<uint32_t>(*value), fields[7]});
    }
    return out;
}

// The byte order depends on the mode: 0x1234 gives 34 12 in mode "2" and 02 34 12 in "B2", where
// 02 is the count of the bytes after it; 0x123456 gives 12 34 56 in mode "3".
std::optional<std::vector<uint8_t>> writeBytes(const RegisterLine& line)
{
    auto byte = [&](int shift) {
        return static_cast<uint8_t>(line.value >> shift);
    };
    if (line.mode == "1")
    {
        return std::vector<uint8_t>{byte(0)};
    }
    if (line.mode == "2")
    {
        return std::vector<uint8_t>{byte(0), byte(8)};
    }
    if (line.mode == "3")
    {
        return std::vector<uint8_t>{byte(16), byte(8), byte(0)};
    }
    if (line.mode == "B2")
    {
        return std::vector<uint8_t>{0x02, byte(0), byte(8)};
    }
    return std::nullopt;
}

Identification parseIdentification(std::string_view text,
                                   std::span<const IdKey> keys)
{
    Identification id;
    size_t number = 0;
    for (std::string_view line : splitLines(text))
    {
        ++number;
        bool taken = false;
        for (const IdKey& k : keys)
        {
            if (line.find(k.key) == std::string_view::npos)
            {
                continue;
            }
            taken = true;
            // Counted from the start of the line: "MFR ID" has 6 characters, so its value is read
            // from index 8.
            const size_t column = k.key.size() + 2;
            if (line.size() <= column)
            {
                break; // no value to take
            }
            auto value = leadingHex(line.substr(column, k.width));
            if (!value)
            {
                id.error = Malformed{number, std::string(k.key) +
                                                 " has no hexadecimal value"};
                return id;
            }
            id.values[std::string(k.key)] = static_cast<uint32_t>(*value);
            break;
        }
        for (std::string_view key : crcKeys)
        {
            if (taken || line.find(key) == std::string_view::npos)
            {
                continue;
            }
            taken = true;
            if (!readCrc(line, key, id))
            {
                id.error = Malformed{number, std::string(key) +
                                                 " does not fit 32 bits"};
                return id;
            }
        }
    }
    return id;
}

} // namespace rf::mps
