#pragma once

// Median milliseconds of fn over rounds, with the program's own standard
// output (the measured code's log lines) sent to /dev/null; -1 as soon as
// fn answers false.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

inline double medianMs(int rounds, const std::function<bool()>& fn)
{
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    std::vector<double> ms;
    bool ok = true;
    for (int i = 0; i < rounds && ok; ++i)
    {
        const auto t0 = std::chrono::steady_clock::now();
        ok = fn();
        ms.push_back(std::chrono::duration<double, std::milli>(
                         std::chrono::steady_clock::now() - t0)
                         .count());
    }
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(null);
    if (!ok)
    {
        return -1;
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}
