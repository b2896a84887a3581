#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ubbsim
{

// "0x1F" or "31"; nullopt for anything else (sign, junk, overflow).
std::optional<unsigned> parseNumber(std::string_view text);

// Splits on blanks.
std::vector<std::string> words(std::string_view line);

} // namespace ubbsim
