#pragma once

// Where a line of code is, for the log prefix of a check that is reported
// later by its caller.  Filled like std::source_location::current() as a
// default argument (the caller's file and line), but also available to the
// clang of the fuzz build.

namespace rf
{

struct SourcePlace
{
    const char* file = "";
    unsigned line = 0;

    static constexpr SourcePlace here(const char* file = __builtin_FILE(),
                                      unsigned line = __builtin_LINE())
    {
        return {file, line};
    }
};

} // namespace rf
