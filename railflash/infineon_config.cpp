/*
 * Turns the text or bytes of Infineon files into data that is ready to be written, without
 * touching a device. XDPE text is cut at its section marks, and one SectionParse carries the
 * header count and the partial state from section to section. TDA text is read line by line, and
 * its registers are filtered through mem_addr. Both parsers drop what they have gathered when a
 * line is malformed, so a caller never gets part of a file together with an error.
 */
#include "infineon_config.hpp"

#include "hex.hpp"

#include <algorithm>

namespace rf::infineon
{

namespace
{

constexpr std::string_view checksumKey = "Configuration Checksum : ";
constexpr std::string_view xdpeStart = "[Configuration Data]";
constexpr std::string_view xdpeEnd = "[End Configuration Data]";
constexpr std::string_view sectionMark = "//XV";
constexpr std::string_view partialMark = "XV0 Partial";

bool has(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

// 1-based line of a position in text.
size_t lineAt(std::string_view text, size_t pos)
{
    return 1 + static_cast<size_t>(std::count(
                   text.begin(),
                   text.begin() +
                       static_cast<std::ptrdiff_t>(std::min(pos, text.size())),
                   '\n'));
}

// Words of a text split at every single blank; the final blank ends the
// last word and gives none of its own.
std::vector<std::string> splitWords(std::string_view text)
{
    std::vector<std::string> words;
    while (!text.empty())
    {
        size_t blank = text.find(' ');
        words.emplace_back(text.substr(0, blank));
        if (blank == std::string_view::npos)
        {
            break;
        }
        text.remove_prefix(blank + 1);
    }
    return words;
}

// State shared by the sections of one file. headers counts the lines holding "XV" over all
// sections, so it must not restart with each section; out refers to the result being built.
struct SectionParse
{
    int headers = 0;
    bool inPartial = false;
    XdpeSections& out;
    std::string_view file;
};

// One section's text (from its "XV"): its word text; the partial CRC and
// section number as the headers and "000 " lines of it say.
bool parseSection(SectionParse& p, std::string_view section, size_t offset)
{
    std::string words;
    size_t lineStart = 0;
    for (std::string_view line : splitLines(section))
    {
        // Position of this line in the whole file, so that an error names the file's line and not
        // the section's. The step below adds one for the line end.
        const size_t at = offset + lineStart;
        lineStart += line.size() + 1;
        if (has(line, "XV"))
        {
            ++p.headers;
            p.inPartial = has(line, partialMark);
            if (p.inPartial)
            {
                p.out.partialSection = p.headers;
            }
            continue;
        }
        // The first four columns are the line's offset, such as "000 ", and are not data. The min
        // keeps substr from throwing on a shorter line.
        std::string_view rest = line.substr(std::min<size_t>(4, line.size()));
        if (p.inPartial && line.substr(0, 4) == "000 ")
        {
            // In "000 12345678 1234ABCD", rest is "12345678 1234ABCD" and its positions 13 to 16
            // hold "ABCD", the low 16 bits of the second word.
            if (rest.size() < 14 || !isHexDigit(rest[13]))
            {
                p.out.error = Malformed{lineAt(p.file, at),
                                        "no section CRC at position 13"};
                return false;
            }
            auto crc = leadingHex(rest.substr(13, 4));
            // The sum runs over every partial section and wraps at 16 bits: 0xFFFF plus 0x0002
            // gives 0x0001.
            p.out.partialCrc = static_cast<uint16_t>(p.out.partialCrc + *crc);
        }
        words.append(rest);
        // Keeps the last word of this line apart from the first word of the next.
        words.push_back(' ');
    }
    auto list = splitWords(words);
    // Users of a section may take word 0 and word 1 for granted because of this check.
    if (list.size() < 2)
    {
        p.out.error = Malformed{lineAt(p.file, offset),
                                "section has no code and CRC words"};
        return false;
    }
    p.out.sections.push_back(std::move(list));
    return true;
}

// The high byte of the address is the page and the low byte the register, so 0x0200 to 0x02FF is
// the whole of page 2.
bool inRanges(unsigned address)
{
    return (address >= 0x0040 && address <= 0x007F) ||
           (address >= 0x0200 && address <= 0x02FF) ||
           (address >= 0x0380 && address <= 0x038F);
}

std::vector<std::string_view> whitespaceWords(std::string_view line)
{
    std::vector<std::string_view> words;
    size_t pos = 0;
    while ((pos = line.find_first_not_of(" \t\r\v\f", pos)) !=
           std::string_view::npos)
    {
        // At the last word end is npos; substr then stops at the end of the line, and the next
        // search from npos ends the loop.
        size_t end = line.find_first_of(" \t\r\v\f", pos);
        words.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return words;
}

// A data line of the TDA block; nullopt for a line that is passed over.
std::optional<TdaWrite> tdaLine(std::string_view line, std::string& error)
{
    auto words = whitespaceWords(line);
    if (words.empty())
    {
        return std::nullopt;
    }
    if (words[0].size() != 4 || !std::ranges::all_of(words[0], isHexDigit))
    {
        error = "address word is not four hexadecimal digits";
        return std::nullopt;
    }
    // Four hexadecimal digits are certain at this point, so the value exists and fits 16 bits.
    auto address = static_cast<uint16_t>(*leadingHex(words[0]));
    if (!inRanges(address))
    {
        return std::nullopt;
    }
    TdaWrite write{
        std::string(words[0]), static_cast<uint8_t>(address >> 8), {}};
    // "0240 12 34" gives page 2 with 0x40 = 0x12 and 0x41 = 0x34. reg is an int so that a long
    // line runs on to 0x100, which is in no table entry, instead of wrapping to register 0 of the
    // page.
    int reg = address & 0xFF;
    for (size_t i = 1; i < words.size(); ++i, ++reg)
    {
        auto byte = hexByteAt(words[i], 0);
        if (!byte)
        {
            error = "data word " + std::to_string(i) +
                    " does not begin with two hexadecimal digits";
            return std::nullopt;
        }
        // The range check above looks only at the line's first address, so each register still has
        // to be found in the table. A dropped register still advances reg, which keeps the later
        // bytes at their own addresses.
        if (pairExists(mem_addr, mem_addr.size(), write.page, reg) != 0)
        {
            write.registers.emplace_back(static_cast<uint8_t>(reg), *byte);
        }
    }
    return write;
}

std::vector<Mem_addr> makeTable()
{
    std::vector<Mem_addr> table;
    for (int reg = 0x40; reg <= 0x79; ++reg)
    {
        table.push_back({0, reg});
    }
    for (int reg : {0xAE, 0xAF, 0xB0, 0xB1})
    {
        table.push_back({0, reg});
    }
    for (int reg :
         {0x02, 0x04, 0x20, 0x40, 0x42, 0x43, 0x48, 0x49, 0x4A, 0x4B, 0x4C,
          0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0x56, 0x57, 0x66, 0x67, 0x6A,
          0x6C, 0x70, 0x72, 0x73, 0x80, 0x81, 0x82, 0x88, 0x89, 0x8A, 0x8C,
          0x8D, 0x8E, 0x9E, 0xA0, 0xA2, 0xAA, 0xAB, 0xAC, 0xBC, 0xBD, 0xBE,
          0xBF, 0xC0, 0xC2, 0xC8, 0xCA, 0xF5, 0xF7, 0xF9, 0xFB, 0xFD})
    {
        table.push_back({2, reg});
    }
    table.push_back({3, 0x84});
    table.push_back({3, 0x85});
    return table;
}

} // namespace

// Filled during static initialisation, so parseTdaConfig must not be called from another file's
// static initialiser, where the table may still be empty and every register would be dropped.
const std::vector<Mem_addr> mem_addr = makeTable();

int pairExists(const std::vector<Mem_addr>& table, size_t count, int page,
               int reg)
{
    // A count larger than the table would otherwise run past its end.
    count = std::min(count, table.size());
    return std::any_of(table.begin(),
                       table.begin() + static_cast<std::ptrdiff_t>(count),
                       [&](const Mem_addr& m) {
                           return m.page == page && m.reg == reg;
                       })
               ? 1
               : 0;
}

Checksum findChecksum(std::string_view text)
{
    Checksum result;
    size_t number = 0;
    for (std::string_view line : splitLines(text))
    {
        ++number;
        if (!has(line, checksumKey))
        {
            continue;
        }
        auto digits = upperHexAfter(line, std::string(checksumKey) + "0x");
        if (!digits)
        {
            continue;
        }
        auto value = leadingHex(*digits);
        // leadingHex gives nothing above 64 bits, and the comparison catches the rest: "123456789"
        // needs 33 bits and is refused.
        if (!value || *value > UINT32_MAX)
        {
            result.error = Malformed{number, "checksum does not fit 32 bits"};
            return result;
        }
        result.value = static_cast<uint32_t>(*value);
        result.found = true;
        return result;
    }
    return result;
}

// Shifting digit by digit keeps the last eight digits of a longer word: "123456789" ends as
// 0x23456789 and gives 89 67 45 23. leadingHex on the whole word would instead fail beyond 64
// bits.
std::array<uint8_t, 4> formatDword(std::string_view word)
{
    uint32_t value = 0;
    for (char c : word)
    {
        if (!isHexDigit(c))
        {
            break;
        }
        value = value << 4 | static_cast<uint32_t>(*leadingHex({&c, 1}));
    }
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

XdpeSections parseXdpeSections(std::string_view text)
{
    XdpeSections out;
    size_t start = text.find(xdpeStart);
    size_t end = text.find(xdpeEnd);
    // The last test also refuses an end mark that stands before the start mark, which would make
    // the length below wrap around.
    if (start == std::string_view::npos || end == std::string_view::npos ||
        end < start + xdpeStart.size())
    {
        out.error =
            Malformed{start == std::string_view::npos ? 1 : lineAt(text, start),
                      "no [Configuration Data] ... [End "
                      "Configuration Data] block"};
        return out;
    }
    const size_t base = start + xdpeStart.size();
    std::string_view block = text.substr(base, end - base);
    SectionParse parse{0, false, out, text};
    for (size_t at = block.find(sectionMark); at != std::string_view::npos;)
    {
        // Searching from at + 2 steps past the current mark; from at itself the same mark would be
        // found forever. The section likewise starts behind the slashes, so its first line holds
        // "XV" and sets the partial state anew.
        size_t next = block.find(sectionMark, at + 2);
        size_t from = at + 2;
        std::string_view section = block.substr(
            from, next == std::string_view::npos ? std::string_view::npos
                                                 : next - from);
        if (!parseSection(parse, section, base + from))
        {
            // The sections before the malformed one go too, so that they cannot be loaded alone.
            out.sections.clear();
            return out;
        }
        at = next;
    }
    return out;
}

std::optional<XdpePatchHeader> parseXdpePatchHeader(std::string_view image)
{
    if (image.size() < xdpePatchHeaderSize)
    {
        return std::nullopt;
    }
    // The cast matters where char is signed: a byte of 0x80 or more would otherwise spread its
    // sign over the higher bits.
    auto byte = [&](size_t i) { return static_cast<uint8_t>(image[i]); };
    XdpePatchHeader header;
    header.headerCode = byte(0);
    // Low byte first: 0x34 at 4 and 0x12 at 5 give 0x1234. headerCode is handed on without being
    // compared to xdpePatchHeaderCode.
    header.patchSize = static_cast<uint16_t>(byte(4) | byte(5) << 8);
    header.firmwareCode = static_cast<uint32_t>(byte(20)) |
                          static_cast<uint32_t>(byte(21)) << 8 |
                          static_cast<uint32_t>(byte(22)) << 16 |
                          static_cast<uint32_t>(byte(23)) << 24;
    return header;
}

// Lines outside the block are ignored, and a text with no start mark gives an empty list without
// an error. If the end mark is absent, the block runs to the end of the text.
TdaConfig parseTdaConfig(std::string_view text)
{
    TdaConfig config;
    bool inBlock = false;
    size_t number = 0;
    for (std::string_view line : splitLines(text))
    {
        ++number;
        if (has(line, "[Config Data]") || has(line, "[Configuration Data]"))
        {
            inBlock = true;
            continue;
        }
        if (!inBlock)
        {
            continue;
        }
        if (has(line, "[End Config Data]") ||
            has(line, "[End Configuration Data]"))
        {
            break;
        }
        std::string error;
        auto write = tdaLine(line, error);
        if (!error.empty())
        {
            config.error = Malformed{number, error};
            config.lines.clear();
            return config;
        }
        if (write)
        {
            config.lines.push_back(std::move(*write));
        }
    }
    return config;
}

} // namespace rf::infineon
