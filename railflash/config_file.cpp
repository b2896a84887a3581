/*
 * Reads configuration and patch text by fixed character columns and turns it into register writes.
 * Both file parsers split the text into lines, hand each to a per-line helper and stop at the
 * first malformed one, returning its 1-based number and no writes at all. The helpers differ in
 * strictness: a configuration line of another type is passed over, while a patch line must be a
 * write.
 */
#include "config_file.hpp"

#include "hex.hpp"

#include <algorithm>
#include <cctype>

namespace rf
{

namespace
{

bool hexDigitAt(std::string_view line, size_t pos)
{
    return pos < line.size() && isHexDigit(line[pos]);
}

// A write record, nullopt for a line that is not one; the reason of a
// malformed record in error.
std::optional<RenesasWrite> recordOf(std::string_view line, std::string& error)
{
    // Columns: 0-1 type, 2-3 count, 4-5 not read, 6-7 command, data from 8. "0005C0D13412" gives
    // command 0xD1 with data 34 12.
    if (line.substr(0, 2) != "00")
    {
        return std::nullopt;
    }
    std::string_view count = line.substr(2, 2);
    // The count is 3 more than the number of data bytes kept. Other counts yield 0, which marks
    // the line as no write record rather than as an error.
    size_t dataBytes = count == "05" ? 2 : count == "07" ? 4 : 0;
    if (dataBytes == 0)
    {
        return std::nullopt;
    }
    auto command = hexByteAt(line, 6);
    if (!command)
    {
        error = "command field is not two hexadecimal digits";
        return std::nullopt;
    }
    RenesasWrite write{*command, {}};
    for (size_t i = 0; i < dataBytes; ++i)
    {
        auto byte = hexByteAt(line, 8 + 2 * i);
        if (!byte)
        {
            error = "data byte " + std::to_string(i) +
                    " is not two hexadecimal digits";
            return std::nullopt;
        }
        write.data.push_back(*byte);
    }
    return write;
}

std::optional<PatchWrite> patchLineOf(std::string_view line, std::string& error)
{
    if (line.size() < 6)
    {
        error = "line is shorter than 6 characters";
        return std::nullopt;
    }
    auto command = leadingHex(line.substr(2, 2));
    // leadingHex skips blanks, so the extra test insists that column 2 itself holds a digit. "00D1
    // 1234" gives command 0xD1 and word 0x1234.
    if (!command || !hexDigitAt(line, 2))
    {
        error = "command field holds no hexadecimal digit";
        return std::nullopt;
    }
    auto value = leadingHex(line.substr(5));
    if (!value)
    {
        error = "value field holds no hexadecimal number";
        return std::nullopt;
    }
    if (*value > 0xFFFF)
    {
        error = "value does not fit in a word";
        return std::nullopt;
    }
    return PatchWrite{static_cast<uint8_t>(*command),
                      static_cast<uint16_t>(*value)};
}

} // namespace

// The views point into text, which must outlive them. "a\n\nb\n" gives "a", "" and "b": inner
// blank lines count, a final newline adds none, and a "\r" stays on its line.
std::vector<std::string_view> splitLines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty())
    {
        size_t end = text.find('\n');
        if (end == std::string_view::npos)
        {
            lines.push_back(text);
            break;
        }
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::optional<uint32_t> renesasWideField(std::string_view line)
{
    // Also proves the line reaches column 8; substr would throw on a shorter one.
    if (!hexDigitAt(line, 8))
    {
        return std::nullopt;
    }
    auto value = leadingHex(line.substr(8, 8));
    if (!value)
    {
        return std::nullopt;
    }
    return static_cast<uint32_t>(*value);
}

std::optional<uint8_t> renesasGen2Id(std::string_view line)
{
    if (!hexDigitAt(line, 12))
    {
        return std::nullopt;
    }
    auto value = leadingHex(line.substr(12, 2));
    if (!value)
    {
        return std::nullopt;
    }
    return static_cast<uint8_t>(*value);
}

RenesasRecords parseRenesasRecords(std::string_view text)
{
    RenesasRecords records;
    size_t number = 0;
    for (std::string_view line : splitLines(text))
    {
        ++number;
        std::string error;
        auto write = recordOf(line, error);
        // An empty error with no write means the line was passed over, so the error text has to be
        // tested before the write.
        if (!error.empty())
        {
            records.error = Malformed{number, error};
            records.writes.clear();
            return records;
        }
        if (write)
        {
            records.writes.push_back(std::move(*write));
        }
    }
    return records;
}

PatchFile parsePatchFile(std::string_view text)
{
    PatchFile file;
    size_t number = 0;
    for (std::string_view line : splitLines(text))
    {
        ++number;
        std::string error;
        auto write = patchLineOf(line, error);
        if (!write)
        {
            file.error = Malformed{number, error};
            file.writes.clear();
            return file;
        }
        file.writes.push_back(*write);
    }
    return file;
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) {
        // tolower is undefined for negative char values, hence the casts.
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// Any ".." is refused, even inside a name such as "a..b". A NUL is refused because C file calls
// would end the path there.
bool isPlainFileName(std::string_view name)
{
    return name.find('/') == std::string_view::npos &&
           name.find("..") == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

} // namespace rf
