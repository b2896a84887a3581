#pragma once

// Log lines of the power steps: console lines, and persistent Redfish
// entries (console off), both with the prefix and the caller's position.

#include "logging.hpp"
#include "zalvolib.hpp"

#include <cstdio>
#include <string>

#define POWER_CONSOLE(lvl)                                                     \
    Logger(phosphor::logging::level::lvl, __FILE__, __LINE__, true, false,     \
           true, "", "", "", "")

#define POWER_PERSISTENT(lvl, messageId, args)                                 \
    Logger(phosphor::logging::level::lvl, __FILE__, __LINE__, false, true,     \
           true, messageId, args, "", "")

// A journal entry with a message id that goes neither to the console nor
// to the persistent log.
#define POWER_ENTRY(lvl, messageId, args)                                      \
    Logger(phosphor::logging::level::lvl, __FILE__, __LINE__, false, false,    \
           true, messageId, args, "", "")

// The persistent warning of a failed power step.
#define POWER_UNEXPECTED() POWER_PERSISTENT(WARNING, "BootwrightUnexpected", "")

// Zero-filled lower-case hexadecimal of a register, address or value.
inline std::string hexFilled(unsigned value, int width)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*x", width, value);
    return text;
}
inline std::string hex2(unsigned value)
{
    return hexFilled(value, 2);
}
inline std::string hex4(unsigned value)
{
    return hexFilled(value, 4);
}
inline std::string hex8(unsigned value)
{
    return hexFilled(value, 8);
}
