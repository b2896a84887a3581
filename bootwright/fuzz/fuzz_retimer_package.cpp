// Feeds tar listings of any content to the retimer package's member check.

#include "secureboot/retimer_package.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TarListingIsSafe(
        std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
