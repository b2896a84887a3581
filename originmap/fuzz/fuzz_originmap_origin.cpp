// The origin rules on any message id and arguments, each after a NUL.

#include "../origin.hpp"

#include <cstdint>
#include <string>
#include <string_view>

// Splits the input at its first two NULs: "a", NUL, "b", NUL, "c" gives id a and arguments b and
// c. Without a NUL the whole input is the id; later NULs stay in the second argument.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto first = input.find('\0');
    const auto second = first == std::string_view::npos
                            ? std::string_view::npos
                            : input.find('\0', first + 1);
    const std::string id(input.substr(0, first));
    // With no second NUL the count is still huge, and substr cuts it at the end of the input.
    const std::string arg1 =
        first == std::string_view::npos
            ? ""
            : std::string(input.substr(first + 1, second - first - 1));
    const std::string arg2 = second == std::string_view::npos
                                 ? ""
                                 : std::string(input.substr(second + 1));
    const std::string origin = originmap::getOriginOfCondition(id, arg1, arg2);
    (void)originmap::getSensorOrigin(arg1);
    // A non-empty origin must be a Redfish path, whatever the input.
    if (!origin.empty() && origin.rfind("/redfish/v1/", 0) != 0)
    {
        __builtin_trap();
    }
    return 0;
}
