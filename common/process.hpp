#pragma once

// Runs another program: posix_spawn with an argument vector (never a shell),
// its output through a pipe, its exit status decoded.

#include <string>
#include <vector>

namespace common::process
{

struct Result
{
    bool started = false; // false: the program could not be spawned
    bool exited = false;  // WIFEXITED
    int exitCode = -1;    // WEXITSTATUS when exited
    int signal = 0;       // WTERMSIG when killed by a signal
    std::string output;   // standard output (and error when merged)

    bool ok() const
    {
        return started && exited && exitCode == 0;
    }
};

struct Options
{
    bool mergeStderr = true;      // send standard error into output too
    bool searchPath = true;       // look argv[0] up in PATH
    std::vector<std::string> env; // NAME=value, replacing an inherited NAME
    std::string outputPath;       // spawnDetached: append output here
};

// Runs argv[0] with argv and waits for it.  An empty argv is not started.
Result run(const std::vector<std::string>& argv, const Options& options = {});

// Starts argv in the background without capturing its output; returns the
// pid, or -1 when it could not be spawned.
int spawnDetached(const std::vector<std::string>& argv,
                  const Options& options = {});

} // namespace common::process
