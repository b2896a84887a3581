#pragma once

// railflash's log lines through the shared log stream (railflash's
// variant).  The source name is the unit that writes the line: "railflash"
// for the tool and its framework, the job class for a vendor family.

#include "levels.hpp"
#include "logging.hpp"

#include <source_location>
#include <string>

namespace rf
{

inline constexpr const char* srcTool = "railflash";

// A prefixed console line (standard output and the journal).
inline RailflashLogger line(
    unsigned lvl, const char* source = srcTool,
    std::source_location at = std::source_location::current())
{
    return RailflashLogger(lvl, source, at.line(), true, false, true, "", "",
                           "", "");
}

// A persistent Redfish entry (non-volatile and volatile event log).
inline RailflashLogger event(
    unsigned lvl, const std::string& messageId, const std::string& args,
    std::source_location at = std::source_location::current())
{
    return RailflashLogger(lvl, srcTool, at.line(), false, true, true,
                           messageId, args, "", "");
}

// The same entry written by a vendor job.
inline RailflashLogger eventFrom(
    const char* source, unsigned lvl, const std::string& messageId,
    const std::string& args,
    std::source_location at = std::source_location::current())
{
    return RailflashLogger(lvl, source, at.line(), false, true, true, messageId,
                           args, "", "");
}

} // namespace rf
