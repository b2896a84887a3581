/*
 * Converts between text and hexadecimal numbers for the file parsers and the log lines. The
 * readers differ in what they accept: leadingHex takes a number of any length with blanks or a
 * prefix before it, hexByteAt wants exactly two digits at a position, and upperHexAfter returns
 * the digits as text and stops at lower case. Failure is reported as nullopt.
 */
#include "hex.hpp"

#include <cstdio>

namespace rf
{

namespace
{

int digitValue(char c)
{
    if (c >= '0' && c <= '9')
    {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f')
    {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F')
    {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

bool isHexDigit(char c)
{
    return digitValue(c) >= 0;
}

std::optional<uint64_t> leadingHex(std::string_view text)
{
    size_t pos = text.find_first_not_of(" \t");
    if (pos == std::string_view::npos)
    {
        return std::nullopt;
    }
    text.remove_prefix(pos);
    // The prefix is dropped only if a digit follows it. A bare "0x" therefore reads as 0, ending
    // at the x.
    if (text.size() > 2 && text[0] == '0' &&
        (text[1] == 'x' || text[1] == 'X') && digitValue(text[2]) >= 0)
    {
        text.remove_prefix(2);
    }
    uint64_t value = 0;
    size_t digits = 0;
    for (char c : text)
    {
        int d = digitValue(c);
        if (d < 0)
        {
            break;
        }
        // If the top four bits are in use, another digit would push them out. Leading zeros do not
        // count towards this limit.
        if (value > (UINT64_MAX >> 4))
        {
            return std::nullopt;
        }
        value = (value << 4) | static_cast<uint64_t>(d);
        ++digits;
    }
    if (digits == 0)
    {
        return std::nullopt;
    }
    return value;
}

std::optional<uint8_t> hexByteAt(std::string_view text, size_t pos)
{
    if (pos + 2 > text.size())
    {
        return std::nullopt;
    }
    int hi = digitValue(text[pos]);
    int lo = digitValue(text[pos + 1]);
    if (hi < 0 || lo < 0)
    {
        return std::nullopt;
    }
    return static_cast<uint8_t>(hi << 4 | lo);
}

std::optional<std::string_view> upperHexAfter(std::string_view line,
                                              std::string_view key)
{
    auto upper = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    };
    // A key with no digit behind it is not final: with key "ID=", the line "ID=? ID=4Ag" gives
    // "4A". The result is a view into line.
    for (size_t at = line.find(key); at != std::string_view::npos;
         at = line.find(key, at + 1))
    {
        size_t begin = at + key.size();
        size_t end = begin;
        while (end < line.size() && upper(line[end]))
        {
            ++end;
        }
        if (end > begin)
        {
            return line.substr(begin, end - begin);
        }
    }
    return std::nullopt;
}

std::string hexText(uint64_t value, int width)
{
    // Room for the 16 digits of a 64-bit value and the terminator; a width above 23 would be cut
    // to 23 characters.
    char buf[24];
    std::snprintf(buf, sizeof buf, "%0*llx", width,
                  static_cast<unsigned long long>(value));
    return buf;
}

} // namespace rf
