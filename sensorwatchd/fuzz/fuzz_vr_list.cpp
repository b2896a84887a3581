// The VR list reader on arbitrary file text, for a UBB and an OAM list.

#include "../vr/vr_info.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
    {
        return 0;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    const bool ubb = (data[0] & 1) != 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<sensorwatchd::VrInfo> list;
    sensorwatchd::parseVrConfigText(list, text, "/fuzz.json", ubb);
    for (const auto& rail : list)
    {
        if (rail.model < 1 || rail.model > 10 || rail.page > 1)
        {
            __builtin_trap(); // only complete rails leave the reader
        }
    }
    return 0;
}
