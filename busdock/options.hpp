#pragma once

// busdock's command line: -b bus, -a address, -v (repeatable), -h.

#include <cstdint>
#include <optional>

namespace busdock
{

inline constexpr int32_t defaultBus = 1;

struct Options
{
    std::optional<uint32_t> bus;
    std::optional<uint8_t> address;
    unsigned verbose = 0;
    bool help = false;      // -h: usage, then a normal end
    bool badOption = false; // an unknown option: usage, then a failure
};

// Parses argv; invalid numbers are reported and ignored.
Options ParseOptions(int argc, char* const argv[]);

// An unsigned number with the base of its prefix (0x, 0, decimal); text
// after the digits is ignored.  nullopt after its message.
std::optional<unsigned long> ParseUnsigned(const char* text);

void PrintUsage();

} // namespace busdock
