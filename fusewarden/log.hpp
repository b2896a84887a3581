#pragma once

// fusewarden's log lines through the shared log stream.  Lines carry the
// source name of the part of the program that writes them ("main" or "rm")
// rather than the file they happen to sit in.

#include "logging.hpp"
#include "register_space.hpp"

#include <source_location>
#include <string>

namespace fusewarden
{

inline constexpr const char* srcMain = "main";
inline constexpr const char* srcRm = "rm";

// A prefixed console line.
inline Logger console(unsigned lvl, const char* source,
                      std::source_location at = std::source_location::current())
{
    return Logger(lvl, source, at.line(), true, false, true, "", "", "", "");
}

// A persistent Redfish event (non-volatile and volatile log).
inline Logger event(unsigned lvl, const char* source, const std::string& id,
                    const std::string& args,
                    std::source_location at = std::source_location::current())
{
    return Logger(lvl, source, at.line(), false, true, true, id, args, "", "");
}

// A Note that turns protocol messages into console lines of source.
inline Note consoleNote(const char* source)
{
    return [source](unsigned lvl, const std::string& text) {
        console(lvl, source) << text;
    };
}

} // namespace fusewarden
