#pragma once

// busdock's output: one line per message on standard output.  Verbosity 0
// logs start-up, failures and discovery; 1 adds packets and messages; 2 adds
// header tables and queue operations.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace busdock
{

inline constexpr uint8_t maxVerbosity = 2;

// Process-wide verbosity level, 0 to 2.
extern std::atomic<uint8_t> verbosity;

inline bool verbose(uint8_t level)
{
    return verbosity.load(std::memory_order_relaxed) >= level;
}

// Where lines go; standard output unless replaced (the fuzz target silences
// it, unit tests collect the lines).
using LogSink = std::function<void(const std::string&)>;
void setLogSink(LogSink sink);

// Writes one line, printf-style, without its line end.
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Hex dump, 16 bytes a row with offset and printable characters.
void DumpHex(const uint8_t* data, size_t length);

} // namespace busdock
