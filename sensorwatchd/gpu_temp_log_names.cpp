// The names of the saved GPU temperature logs: their order and numbers.

#include "gpu_temp_log.hpp"

#include <algorithm>
#include <charconv>
#include <regex>

namespace sensorwatchd
{

bool gpuTempLogNameBefore(const std::string& a, const std::string& b)
{
    if (a == gpuTempLogLiveName)
    {
        return false;
    }
    // std::string compares char_traits<char>, which orders bytes unsigned.
    return b == gpuTempLogLiveName || a > b;
}

void sortGpuTempLogNames(std::vector<std::string>& names)
{
    std::sort(names.begin(), names.end(), gpuTempLogNameBefore);
}

int savedGpuTempLogNumber(const std::string& name)
{
    static const std::regex saved(R"(gpu-temp-log\.(\d+)\.csv)",
                                  std::regex::ECMAScript);
    std::smatch match;
    if (!std::regex_match(name, match, saved))
    {
        return -1;
    }
    const std::string digits = match[1].str();
    int number = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size())
    {
        return -1;
    }
    return number;
}

} // namespace sensorwatchd
