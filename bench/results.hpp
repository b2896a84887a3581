#pragma once

// A benchmark's result rows for the one table that ./ubb bench ends with:
// each row (benchmark, figure, floor, ratio, runs) is appended,
// tab-separated, to the file that BENCH_RESULTS names; nothing happens when
// it is unset (a benchmark run by hand).

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench
{

// printf into a string, for a figure with its unit ("12.3 ms").
[[gnu::format(printf, 1, 2)]] inline std::string format(const char* fmt, ...)
{
    char text[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

// One row; floor and ratio may be empty where a figure has none.
inline void addResult(const std::string& benchmark, const std::string& figure,
                      const std::string& floor, const std::string& ratio,
                      int runs)
{
    const char* path = std::getenv("BENCH_RESULTS");
    if (path == nullptr || *path == '\0')
    {
        return;
    }
    if (FILE* out = std::fopen(path, "a"))
    {
        std::fprintf(out, "%s\t%s\t%s\t%s\t%d\n", benchmark.c_str(),
                     figure.c_str(), floor.c_str(), ratio.c_str(), runs);
        std::fclose(out);
    }
}

} // namespace bench
