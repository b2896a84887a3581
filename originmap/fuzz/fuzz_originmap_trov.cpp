// The map reader and the lookup: the message id and its four arguments,
// each ended by a NUL, then the map text.  The reader that keeps only the
// asked id must answer as the whole map does.

#include "../origin.hpp"
#include "../trov_map.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> parts;
    size_t start = 0;
    while (parts.size() < 5)
    {
        const auto end = input.find('\0', start);
        if (end == std::string_view::npos)
        {
            break;
        }
        parts.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }
    parts.resize(5);
    const auto text = input.substr(start);
    const auto map = originmap::parseTrovMap(text);
    // The map parsed for one message id answers that id as the whole one.
    const auto only = originmap::parseTrovMap(text, parts[0]);
    const std::vector<std::string> args(parts.begin() + 1, parts.end());
    for (const std::string& origin :
         {std::string("/redfish/v1/Chassis/UBB"),
          originmap::getOriginOfCondition(parts[0], args[0], args[1])})
    {
        if (originmap::findTrov(map, parts[0], origin, args) !=
            originmap::findTrov(only, parts[0], origin, args))
        {
            __builtin_trap();
        }
    }
    return 0;
}
