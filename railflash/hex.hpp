#pragma once

// Hexadecimal text as the configuration files write it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rf
{

// The leading hexadecimal digits of text (after blanks and an optional
// "0x"), as a number; nullopt when there is no digit or the number does not
// fit in 64 bits.  Reading stops at the first character that is not a
// hexadecimal digit.
std::optional<uint64_t> leadingHex(std::string_view text);

bool isHexDigit(char c);

// Exactly two hexadecimal digits at pos of text, as a byte.
std::optional<uint8_t> hexByteAt(std::string_view text, size_t pos);

// The upper-case hexadecimal digits right after the first occurrence of
// key in line that has any (as a search for key + "([0-9A-F]+)" finds).
std::optional<std::string_view> upperHexAfter(std::string_view line,
                                              std::string_view key);

// value in lower-case hexadecimal, zero-filled to width digits.
std::string hexText(uint64_t value, int width = 0);

} // namespace rf
