// Feeds any bytes to the parsers of the VR configuration files of every
// family: Renesas configurations and patches, XDPE configurations and
// patch headers, TDA and MPS configurations (and vr_config.json).

#include "config_file.hpp"
#include "infineon_config.hpp"
#include "mps_config.hpp"
#ifdef RAILFLASH_FUZZ_JSON
#include "vr_config.hpp"
#endif

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace
{

void renesas(std::string_view text)
{
    auto records = rf::parseRenesasRecords(text);
    for (const auto& write : records.writes)
    {
        if (write.data.size() != 2 && write.data.size() != 4)
        {
            __builtin_trap();
        }
    }
    (void)rf::parsePatchFile(text);
    auto lines = rf::splitLines(text);
    if (!lines.empty())
    {
        (void)rf::renesasWideField(lines[0]);
        (void)rf::renesasGen2Id(lines[0]);
    }
}

void infineon(std::string_view text)
{
    using namespace rf::infineon;
    (void)findChecksum(text);
    (void)parseXdpePatchHeader(text);
    auto xdpe = parseXdpeSections(text);
    for (const auto& words : xdpe.sections)
    {
        if (words.size() < 2) // the jobs read the code and CRC words
        {
            __builtin_trap();
        }
        (void)formatDword(words[0]);
        (void)formatDword(words[1]);
    }
    for (const auto& line : parseTdaConfig(text).lines)
    {
        for (const auto& [reg, byte] : line.registers)
        {
            if (pairExists(mem_addr, mem_addr.size(), line.page, reg) == 0)
            {
                __builtin_trap(); // only listed registers are written
            }
        }
    }
}

void mps(std::string_view text)
{
    for (const auto& line : rf::mps::parseRegisterLines(text).lines)
    {
        (void)rf::mps::writeBytes(line);
    }
    (void)rf::mps::parseIdentification(text, rf::mps::mp286xKeys);
    (void)rf::mps::parseIdentification(text, rf::mps::mp9941Keys);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    renesas(text);
    infineon(text);
    mps(text);
    (void)rf::isPlainFileName(text);
#ifdef RAILFLASH_FUZZ_JSON
    (void)rf::parseVrConfig(text, "Update");
#endif
    return 0;
}
