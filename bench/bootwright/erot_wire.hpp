#pragma once

// The eROT model's own count of the bytes it has seen on its bus and sent
// out since it started (address bytes included), from `ubbsim-ctl erot
// stats`.

#include "process.hpp"

#include <sstream>
#include <string>

struct WireCount
{
    unsigned long long in = 0;
    unsigned long long out = 0;
};

inline bool readWire(WireCount& count)
{
    const auto r = common::process::run({"ubbsim-ctl", "erot", "stats"});
    std::istringstream words(r.output);
    std::string word;
    bool in = false;
    bool out = false;
    while (words >> word)
    {
        if (word == "wire-in")
        {
            in = static_cast<bool>(words >> count.in);
        }
        else if (word == "wire-out")
        {
            out = static_cast<bool>(words >> count.out);
        }
    }
    return r.ok() && in && out;
}
