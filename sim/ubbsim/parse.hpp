#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ubbsim
{

// "0x1F" or "31"; nullopt for anything else (sign, junk, overflow).
std::optional<unsigned> parseNumber(std::string_view text);

// A register value or address as the control side prints it: "0x%02x",
// "0x%04x" above 0xff.
std::string controlHex(unsigned value);

// Splits on blanks.
std::vector<std::string> words(std::string_view line);

// A request's word i; throws "missing argument" past its end.
const std::string& requestWord(const std::vector<std::string>& words, size_t i);

} // namespace ubbsim
