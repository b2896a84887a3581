// The map reader and the lookup: map text, then the message id and its
// four arguments, each after a NUL.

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
    const auto map = originmap::parseTrovMap(input.substr(start));
    const std::vector<std::string> args(parts.begin() + 1, parts.end());
    (void)originmap::findTrov(map, parts[0], "/redfish/v1/Chassis/UBB", args);
    (void)originmap::findTrov(
        map, parts[0],
        originmap::getOriginOfCondition(parts[0], args[0], args[1]), args);
    return 0;
}
