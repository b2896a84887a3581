// The retimer sensor configuration reader over arbitrary file bytes: every
// record it keeps names a supported sensor and a retimer index in range.

#include "sensor_config.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace phosphor::retimer;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& r : parseRetimerSensorConfigs(text, "fuzz"))
    {
        const bool known =
            isTemperatureSensorName(r.name) || isLinkSensorName(r.name);
        if (!known || r.num < 0 || r.num > 8 ||
            (r.type == linkType && r.num > 7))
        {
            std::abort();
        }
    }
    return 0;
}
