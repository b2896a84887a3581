// The outside text wellnessd parses: the event log index file, the first
// line of i2cget's output and the link settings file.

#include "parsing.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)wellnessd::parseEventLogIndex(text);
    (void)wellnessd::parseHexLine(text.substr(0, text.find('\n')));
    const auto settings = wellnessd::parseLinkSettings(text);
    (void)wellnessd::secureBootStatusFromText(settings.problem);
    return 0;
}
