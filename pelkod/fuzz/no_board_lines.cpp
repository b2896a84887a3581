// The fuzzer's board has no GPIO lines: every line back end runs its
// failure paths.

#include "bmc/board_access.hpp"

namespace bmc
{

int getGPIOValue(const std::string&)
{
    return -1;
}

int setGPIOValue(const std::string&, int)
{
    return 0;
}

bool gpioLineExists(const std::string&)
{
    return false;
}

} // namespace bmc
