#pragma once

// pelkod's own debug log, /tmp/pelko.log: one line per call, written when
// the process's verbosity is at least the line's level.

namespace pelko
{

inline constexpr const char* debugLogPath = "/tmp/pelko.log";

// Set from -v at start-up, then by the server; a negative value silences
// even the level-0 lines.
extern int verbosity;

void debugLog(int level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

} // namespace pelko
