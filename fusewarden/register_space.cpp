/*
 * Formats a number as lowercase hexadecimal with leading zeros: hex(10, 4) gives "000a".
 */
#include "register_space.hpp"

#include <cstdio>

namespace fusewarden
{

std::string hex(unsigned value, int width)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%0*x", width, value);
    return text;
}

} // namespace fusewarden
