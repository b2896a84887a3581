#pragma once

// Helpers for integration tests that run inside the simulated board
// environment: start the real daemons, call them with busctl, read the
// journal back from the environment's journald.

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace testing_board
{

// Entries of the journal that match every FIELD=value of matches, oldest
// first, after a journalctl --sync.
std::vector<nlohmann::json> journal(const std::vector<std::string>& matches);

// Runs busctl with a short method-call time-out; returns exit code and
// output (stdout and stderr).
struct BusctlResult
{
    int exitCode;
    std::string output;
};
BusctlResult busctl(const std::vector<std::string>& args);

bool nameHasOwner(const std::string& busName);

// A daemon started for one test and stopped (SIGTERM, then SIGKILL) when it
// goes out of scope.  Its standard output and error go to a file.
class Daemon
{
  public:
    explicit Daemon(std::vector<std::string> argv,
                    std::vector<std::string> env = {});
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Waits until busName has an owner, or until the daemon exits.
    bool waitForName(const std::string& busName,
                     std::chrono::milliseconds timeout =
                         std::chrono::seconds(10));
    // Waits for the daemon to exit; returns its exit code, -1 on time-out,
    // 128+signal when killed.
    int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool running();
    std::string output() const;
    int pid() const
    {
        return pid_;
    }

  private:
    int pid_ = -1;
    int status_ = -1;
    std::string outputPath_;
};

// Path of a built program, from the UBB_BUILD_DIR the test runner sets.
std::string buildPath(const std::string& relative);

} // namespace testing_board
