// The configuration reader and the sensor list on arbitrary file text, for
// each kind of file.

#include "../report_metrics.hpp"
#include "../sensor_config.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <string>

namespace
{
// Creates the file with mkstemp on the first call and keeps only its path, so every input of the
// process rewrites that one file instead of leaving a new one behind.
const std::string& scratchFile()
{
    static const std::string path = [] {
        char name[] = "/tmp/fuzz_reportseed.XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd >= 0)
        {
            ::close(fd);
        }
        return std::string(name);
    }();
    return path;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    // The first byte picks the kind of file and the rest becomes its text: a leading 6 gives 6 % 4
    // = 2, COMMON, and an input of one byte writes an empty file.
    const auto type = static_cast<reportseed::ConfigType>(data[0] % 4);
    const std::string& path = scratchFile();
    if (FILE* f = std::fopen(path.c_str(), "wb"))
    {
        std::fwrite(data + 1, 1, size - 1, f);
        std::fclose(f);
    }
    std::vector<reportseed::SensorEntry> list;
    reportseed::buildSensorList(list, path, type);
    for (const auto& id : reportseed::reportIds)
    {
        (void)reportseed::selectReportMetrics(id, list);
    }
    return 0;
}
