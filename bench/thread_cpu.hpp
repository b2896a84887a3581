#pragma once

// What the daemon benchmarks measure of a running daemon: the CPU time of
// one of its named threads, and percentiles of their samples.

#include "results.hpp"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace bench
{

inline double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[static_cast<size_t>(p * (v.size() - 1))];
}

// The median of samples times scale, with their least and greatest, as a
// figure of the results table: "12.3 ms (min 11.0, max 15.2)".
inline std::string spread(const std::vector<double>& samples, double scale,
                          const std::string& unit, int digits)
{
    return format("%.*f%s%s (min %.*f, max %.*f)", digits,
                  percentile(samples, 0.5) * scale, unit.empty() ? "" : " ",
                  unit.c_str(), digits, percentile(samples, 0) * scale, digits,
                  percentile(samples, 1.0) * scale);
}

// The /proc folder of pid's thread called name (its comm); "" when it has
// none.
inline std::string threadTaskDir(int pid, const std::string& name)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return "";
    std::string found;
    while (dirent* e = readdir(d))
    {
        const std::string task = dir + "/" + e->d_name;
        std::ifstream comm(task + "/comm");
        std::string c;
        if (std::getline(comm, c) && c == name)
        {
            found = task;
            break;
        }
    }
    closedir(d);
    return found;
}

// User plus system clock ticks from a stat file of /proc (a process's or
// a thread's).
inline long statTicks(const std::string& statPath)
{
    std::ifstream stat(statPath);
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i)
    {
        if (i == 14 || i == 15)
            ticks += std::stol(f);
    }
    return ticks;
}

// User plus system clock ticks of pid's thread called name; -1 when it has
// none.
inline long threadTicks(int pid, const std::string& name)
{
    const std::string task = threadTaskDir(pid, name);
    return task.empty() ? -1 : statTicks(task + "/stat");
}

// CPU milliseconds of pid's thread called name, from the scheduler's
// sum_exec_runtime (far finer than the clock ticks of its stat file); -1
// when it has none or the kernel keeps no such figure.
inline double threadCpuMs(int pid, const std::string& name)
{
    const std::string task = threadTaskDir(pid, name);
    std::ifstream sched(task.empty() ? "" : task + "/sched");
    std::string line;
    while (std::getline(sched, line))
    {
        if (line.rfind("se.sum_exec_runtime", 0) == 0)
            return std::stod(line.substr(line.find(':') + 1));
    }
    return -1;
}

} // namespace bench
