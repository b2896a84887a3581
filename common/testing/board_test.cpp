#include "board_test.hpp"

#include "process.hpp"
#include "time.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testing_board
{

std::vector<nlohmann::json> journal(const std::vector<std::string>& matches)
{
    common::process::run({"journalctl", "--sync"});
    std::vector<std::string> argv{"journalctl", "--no-pager", "--all", "-o",
                                  "json"};
    argv.insert(argv.end(), matches.begin(), matches.end());
    common::process::Options quiet;
    quiet.mergeStderr = false;
    auto result = common::process::run(argv, quiet);
    std::vector<nlohmann::json> entries;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line))
    {
        auto entry = nlohmann::json::parse(line, nullptr, false);
        if (!entry.is_discarded())
        {
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

BusctlResult busctl(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"busctl", "--system", "--timeout=5"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = common::process::run(argv);
    return {result.exited ? result.exitCode : -1, result.output};
}

bool nameHasOwner(const std::string& busName)
{
    auto r = busctl({"call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                     "org.freedesktop.DBus", "NameHasOwner", "s", busName});
    return r.exitCode == 0 && r.output.find("true") != std::string::npos;
}

namespace
{

// Pid of the process owning busName, -1 when unowned or unknown.
int ownerPid(const std::string& busName)
{
    auto r = busctl({"call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                     "org.freedesktop.DBus", "GetConnectionUnixProcessID", "s",
                     busName});
    int pid = -1;
    if (r.exitCode != 0 || std::sscanf(r.output.c_str(), "u %d", &pid) != 1)
    {
        return -1;
    }
    return pid;
}

} // namespace

std::string buildPath(const std::string& relative)
{
    const char* dir = std::getenv("UBB_BUILD_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/" + relative;
}

Daemon::Daemon(std::vector<std::string> argv, std::vector<std::string> env)
{
    char tmpl[] = "/tmp/daemon-out.XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0)
    {
        close(fd);
        outputPath_ = tmpl;
    }
    common::process::Options options;
    options.env = std::move(env);
    options.outputPath = outputPath_;
    pid_ = common::process::spawnDetached(argv, options);
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos;
         at = text.find(part, at + 1))
    {
        ++n;
    }
    return n;
}

bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done())
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            return false;
        }
        usleep(static_cast<useconds_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(poll)
                .count()));
    }
    return true;
}

// The next test may start the same daemon again: it is gone, and the bus
// has let go of its names, before this returns.
Daemon::~Daemon()
{
    if (running())
    {
        kill(pid_, SIGTERM);
        if (waitExit(std::chrono::seconds(10)) == -1)
        {
            kill(pid_, SIGKILL);
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR)
            {}
        }
    }
    for (const auto& name : names_)
    {
        eventually([&] { return !nameHasOwner(name); },
                   std::chrono::seconds(10));
    }
    if (!outputPath_.empty())
    {
        unlink(outputPath_.c_str());
    }
}

bool Daemon::running()
{
    if (pid_ <= 0 || status_ != -1)
    {
        return false;
    }
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_)
    {
        status_ =
            WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return r == 0;
}

bool Daemon::waitForName(const std::string& busName,
                         std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (nameHasOwner(busName))
        {
            if (ownerPid(busName) == pid_)
            {
                names_.push_back(busName);
            }
            return true;
        }
        if (!running())
        {
            return false;
        }
        usleep(20000);
    }
    return false;
}

int Daemon::waitExit(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running())
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            return -1;
        }
        usleep(10000);
    }
    return status_;
}

std::string Daemon::output() const
{
    std::ifstream in(outputPath_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace testing_board
