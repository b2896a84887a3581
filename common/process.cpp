/*
 * Starts other programs through posix_spawn, either waiting for them and collecting their output
 * or leaving them in the background. Both entry points prepare file actions for the child's
 * standard streams and share one helper that builds the argument and environment arrays. The
 * waiting path reads the pipe to its end before it reaps the child, then turns the wait status
 * into the result.
 */
#include "process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

extern char** environ;

namespace common::process
{

namespace
{

// The variable name of a NAME=value entry, with its '='.
std::string_view nameOf(std::string_view entry)
{
    // "PATH=/bin" gives "PATH=", which can't match "PATHEXT="; an entry without '=' is returned
    // whole.
    size_t eq = entry.find('=');
    return eq == std::string_view::npos ? entry : entry.substr(0, eq + 1);
}

// True when one of the caller's entries names the same variable as the
// inherited entry: the child must see the caller's value, and only once.
bool replaced(std::string_view inherited, const std::vector<std::string>& env)
{
    std::string_view name = nameOf(inherited);
    return std::any_of(env.begin(), env.end(), [name](const std::string& e) {
        return nameOf(e) == name;
    });
}

// Owns the environment strings but only borrows the argument strings, so the caller's vector must
// outlive the spawn.
struct SpawnArgs
{
    std::vector<std::string> envStore;
    std::vector<char*> argv;
    std::vector<char*> envp;

    SpawnArgs(const std::vector<std::string>& args, const Options& options)
    {
        for (const auto& a : args)
        {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        {
            if (!replaced(*e, options.env))
            {
                envStore.emplace_back(*e);
            }
        }
        for (const auto& e : options.env)
        {
            envStore.push_back(e);
        }
        // Pointers are taken only once envStore is full, since its growth could move the strings
        // and leave earlier pointers dangling.
        for (auto& e : envStore)
        {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
    }
};

int spawn(pid_t* pid, const std::vector<std::string>& argv,
          const Options& options, posix_spawn_file_actions_t* actions)
{
    SpawnArgs args(argv, options);
    auto fn = options.searchPath ? posix_spawnp : posix_spawn;
    return fn(pid, argv[0].c_str(), actions, nullptr, args.argv.data(),
              args.envp.data());
}

void decode(int status, Result& result)
{
    // Exit code 3 gives exited and exitCode 3; death by signal 9 gives signal 9 and leaves
    // exitCode at -1.
    if (WIFEXITED(status))
    {
        result.exited = true;
        result.exitCode = WEXITSTATUS(status);
    }
    else if (WIFSIGNALED(status))
    {
        result.signal = WTERMSIG(status);
    }
}

} // namespace

Result run(const std::vector<std::string>& argv, const Options& options)
{
    Result result;
    if (argv.empty())
    {
        return result;
    }
    std::array<int, 2> pipeFds{};
    // Close-on-exec keeps the two original descriptors out of the new program; the copies made by
    // dup2 stay open there.
    if (pipe2(pipeFds.data(), O_CLOEXEC) != 0)
    {
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    if (options.mergeStderr)
    {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                     O_RDONLY, 0);
    pid_t pid = -1;
    int rc = spawn(&pid, argv, options, &actions);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or the read loop would never see end of file.
    close(pipeFds[1]);
    if (rc != 0)
    {
        close(pipeFds[0]);
        return result;
    }
    result.started = true;
    std::array<char, 4096> buffer{};
    while (true)
    {
        // Reading ends when the last writer closes the pipe, so a descendant that keeps the output
        // open holds this loop beyond the program's own exit.
        ssize_t n = read(pipeFds[0], buffer.data(), buffer.size());
        if (n > 0)
        {
            result.output.append(buffer.data(), static_cast<size_t>(n));
        }
        else if (n == 0 || errno != EINTR)
        {
            break;
        }
    }
    close(pipeFds[0]);
    int status = 0;
    // Waiting comes after the pipe is drained: a child blocked on a full pipe could never exit. An
    // interrupted wait is repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {}
    decode(status, result);
    return result;
}

// Nothing here waits for the child, so reaping it is left to the caller.
int spawnDetached(const std::vector<std::string>& argv, const Options& options)
{
    if (argv.empty())
    {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                     O_RDONLY, 0);
    // Without an output path both output streams are inherited, and mergeStderr has no effect.
    if (!options.outputPath.empty())
    {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO,
                                         options.outputPath.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (options.mergeStderr)
        {
            // Must follow the open above, because it copies whatever standard output is at that
            // point.
            posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO,
                                             STDERR_FILENO);
        }
    }
    pid_t pid = -1;
    int rc = spawn(&pid, argv, options, &actions);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

} // namespace common::process
