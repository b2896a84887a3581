#pragma once

// Parsers of the Renesas configuration and patch files.  Pure: they see the
// file's text and say what would be written, or which line is malformed, so
// a bad file is refused before anything reaches a regulator.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rf
{

struct Malformed
{
    size_t line; // 1-based
    std::string reason;
};

// The file's lines as a line-by-line read sees them (lines end at "\n").
std::vector<std::string_view> splitLines(std::string_view text);

// Device ID or revision of line 1 or 2 of a configuration file: the low 32
// bits of characters 8 to 15 read as hexadecimal.
std::optional<uint32_t> renesasWideField(std::string_view line);

// gen2's one-byte device ID: characters 12 and 13 of line 1.
std::optional<uint8_t> renesasGen2Id(std::string_view line);

// One register write of a configuration file: a block write of 2 or 4
// bytes to the command.
struct RenesasWrite
{
    uint8_t command;
    std::vector<uint8_t> data;
};

struct RenesasRecords
{
    std::vector<RenesasWrite> writes;
    std::optional<Malformed> error;
};

// The write records ("00" type, count "05" or "07") of a configuration
// file in file order; other lines are passed over.
RenesasRecords parseRenesasRecords(std::string_view text);

// One line of a patch file: a write word of the value to the command.
struct PatchWrite
{
    uint8_t command;
    uint16_t word;
};

struct PatchFile
{
    std::vector<PatchWrite> writes;
    std::optional<Malformed> error;
};

// Every line of a patch file is one write word; a value that does not fit
// a word makes the file malformed.
PatchFile parsePatchFile(std::string_view text);

// Model and update-type texts compare without regard to case.
bool equalsNoCase(std::string_view a, std::string_view b);

// A ConfigFile of vr_config.json must name a file inside the folder.
bool isPlainFileName(std::string_view name);

} // namespace rf
