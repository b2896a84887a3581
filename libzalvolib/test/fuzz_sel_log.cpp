// Feeds arbitrary text as the newest line of a SEL log file.

#include "sel_record.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string line(reinterpret_cast<const char*>(data), size);
    try
    {
        (void)zalvolib::selRecordIdOfLine(line);
    }
    catch (const std::invalid_argument&)
    {}
    catch (const std::out_of_range&)
    {}
    return 0;
}
