// Feeds any bytes to the parsers of the VR configuration files.

#include "config_file.hpp"
#ifdef RAILFLASH_FUZZ_JSON
#include "vr_config.hpp"
#endif

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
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
    (void)rf::isPlainFileName(text);
#ifdef RAILFLASH_FUZZ_JSON
    (void)rf::parseVrConfig(text, "Update");
#endif
    return 0;
}
