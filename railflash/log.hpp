#pragma once

// railflash's log lines through the shared log stream (railflash's
// variant).  The prefix names the source file and line that write the line;
// a line reported on behalf of a check elsewhere passes that check's place.

#include "levels.hpp"
#include "logging.hpp"
#include "source_place.hpp"

#include <source_location>
#include <string>

namespace rf
{

// A prefixed console line (standard output and the journal).
inline RailflashLogger line(
    unsigned lvl, std::source_location at = std::source_location::current())
{
    return RailflashLogger(lvl, at.file_name(), at.line(), true, false, true,
                           "", "", "", "");
}

// A line reported for a check at another place.
inline RailflashLogger line(unsigned lvl, SourcePlace at)
{
    return RailflashLogger(lvl, at.file, at.line, true, false, true, "", "", "",
                           "");
}

// The error and info lines of the VR jobs, at the caller's place.
inline RailflashLogger error(
    std::source_location at = std::source_location::current())
{
    return line(lvlErr, at);
}

inline RailflashLogger info(
    std::source_location at = std::source_location::current())
{
    return line(lvlInfo, at);
}

// A persistent Redfish entry (non-volatile and volatile event log).
inline RailflashLogger event(
    unsigned lvl, const std::string& messageId, const std::string& args,
    std::source_location at = std::source_location::current())
{
    return RailflashLogger(lvl, at.file_name(), at.line(), false, true, true,
                           messageId, args, "", "");
}

} // namespace rf
