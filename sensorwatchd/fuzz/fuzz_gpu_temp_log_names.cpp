// The rotation's view of a tracking folder: arbitrary entry names, split
// at NUL bytes, are numbered and sorted.

#include "../gpu_temp_log.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> names;
    std::string name;
    for (size_t i = 0; i < size; ++i)
    {
        if (data[i] == 0)
        {
            names.push_back(name);
            name.clear();
            continue;
        }
        name += static_cast<char>(data[i]);
    }
    names.push_back(name);
    for (const std::string& n : names)
    {
        const int number = sensorwatchd::savedGpuTempLogNumber(n);
        if (number < -1)
        {
            std::abort();
        }
    }
    sensorwatchd::sortGpuTempLogNames(names);
    // The live copy, when there, sorts last.
    for (size_t i = 0; i + 1 < names.size(); ++i)
    {
        if (names[i] == "gpu-temp-log.csv" &&
            names[i + 1] != "gpu-temp-log.csv")
        {
            std::abort();
        }
    }
    return 0;
}
