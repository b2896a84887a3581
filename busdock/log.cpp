/*
 * Formats messages into lines and passes them one at a time to the replaceable sink or to standard
 * output. logLine and DumpHex both end in emit(), whose lock keeps lines from different threads
 * from mixing and protects the sink while it is being replaced.
 */
#include "log.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace busdock
{

std::atomic<uint8_t> verbosity{0};

namespace
{

std::mutex sinkLock;
LogSink sink;

void emit(const std::string& line)
{
    std::lock_guard guard(sinkLock);
    if (sink)
    {
        // Runs with sinkLock held, so a sink must not log or call setLogSink itself; it would
        // block on the same lock.
        sink(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

} // namespace

void setLogSink(LogSink newSink)
{
    std::lock_guard guard(sinkLock);
    sink = std::move(newSink);
}

void logLine(const char* format, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (n < 0)
    {
        return;
    }
    // vsnprintf returns the length the full text would have had, so a 600-character message is
    // limited to the 511 characters actually stored.
    emit(std::string(buffer, std::min<size_t>(n, sizeof(buffer) - 1)));
}

// Rows are emitted separately, so lines from other threads may fall between them. Twenty bytes
// give rows 00000000 and 00000010, the second with four values.
void DumpHex(const uint8_t* data, size_t length)
{
    static const std::string dashes(72, '-');
    emit(dashes);
    emit(" Offset   00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F  "
         "0123456789ABCDEF");
    for (size_t row = 0; row < length; row += 16)
    {
        char line[96];
        int pos = std::snprintf(line, sizeof(line), "%08zx ", row);
        std::string text;
        for (size_t i = row; i < row + 16; ++i)
        {
            if (i < length)
            {
                pos += std::snprintf(line + pos, sizeof(line) - pos, " %02x",
                                     data[i]);
                text += (data[i] >= 0x20 && data[i] <= 0x7E)
                            ? static_cast<char>(data[i])
                            : '.';
            }
            else
            {
                // Padding as wide as one value keeps the text column of a short last row aligned.
                pos += std::snprintf(line + pos, sizeof(line) - pos, "   ");
            }
        }
        emit(std::string(line) + "  " + text);
    }
    emit(dashes);
}

} // namespace busdock
