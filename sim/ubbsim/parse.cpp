/*
 * Splits text into words and converts between text and unsigned numbers; a malformed number comes
 * back as nullopt, while a missing word throws.
 */
#include "parse.hpp"

#include <charconv>
#include <cstdio>
#include <stdexcept>

namespace ubbsim
{

std::optional<unsigned> parseNumber(std::string_view text)
{
    int base = 10;
    // A bare "0x" stays in base 10 and is refused below, since parsing stops at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    {
        base = 16;
        text.remove_prefix(2);
    }
    unsigned value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    // from_chars stops at the first non-digit, so "12V" fails on ptr, while a value too big for
    // unsigned fails on ec.
    if (text.empty() || ec != std::errc() || ptr != end)
    {
        return std::nullopt;
    }
    return value;
}

std::vector<std::string> words(std::string_view line)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size())
    {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' ||
                                   line[i] == '\r' || line[i] == '\n'))
        {
            ++i;
        }
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' &&
               line[j] != '\r' && line[j] != '\n')
        {
            ++j;
        }
        // Trailing blanks leave j equal to i; without this test they would add an empty word.
        if (j > i)
        {
            out.emplace_back(line.substr(i, j - i));
        }
        i = j;
    }
    return out;
}

std::string controlHex(unsigned value)
{
    char buf[16];
    // 0x1f prints as 0x1f, 0x110 as 0x0110.
    std::snprintf(buf, sizeof buf, value > 0xFF ? "0x%04x" : "0x%02x", value);
    return buf;
}

const std::string& requestWord(const std::vector<std::string>& a, size_t i)
{
    if (i >= a.size())
    {
        throw std::runtime_error("missing argument");
    }
    return a[i];
}

} // namespace ubbsim
