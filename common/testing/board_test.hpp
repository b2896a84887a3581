#pragma once

// Helpers for integration tests that run inside the simulated board
// environment: start the real daemons, call them with busctl, read the
// journal back from the environment's journald.

// The JSON type by name only: most board tests never read the journal, and
// the whole library costs each of them seconds of compiling.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testing_board
{

// The longest a read may take while a peer is held and still count as
// answered without waiting for it: well above what a read takes on a slow,
// loaded machine (2.4 s seen on two busy cores), well below what a wait on
// the held peer costs (the bus's 25 s call time-out, or the whole 30 s
// hold).
inline constexpr std::chrono::seconds answeredBesideAHeldPeer{10};

// Entries of the journal that match every FIELD=value of matches ("+"
// between alternatives, as journalctl takes them), oldest first, after a
// journalctl --sync; each as journalctl -o json shows it.
std::vector<nlohmann::json> journal(const std::vector<std::string>& matches);

// Runs busctl with a method-call time-out of 30 s (a call that should fail
// fast names its own, a later --timeout= wins): short enough that a
// deadlock fails the case, long enough for a daemon on a loaded machine,
// where 5 s did not hold.  Returns exit code and output (stdout and
// stderr).
struct BusctlResult
{
    int exitCode;
    std::string output;
};
BusctlResult busctl(const std::vector<std::string>& args);

// Pid of the process owning busName, -1 when unowned or unknown.
int ownerPid(const std::string& busName);
bool nameHasOwner(const std::string& busName);
// Pid of the process owning busName, -1 when unowned or unknown.
int ownerPid(const std::string& busName);

// How many times part occurs in text (overlapping occurrences count).
size_t occurrences(const std::string& text, const std::string& part);

// Calls done() until it returns true (result true) or until timeout has
// passed on the real clock (result false): a test's deadline, generous for a
// slow, loaded machine whatever UBB_TIME_SCALE the daemons run at (a
// program start there can take seconds, a daemon's scaled round tens).  The
// first pause is poll; later ones grow to a quarter second (never shorter than
// a check takes), so that a long wait costs little CPU.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(120),
                std::chrono::milliseconds poll = std::chrono::milliseconds(20));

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
    bool waitForName(
        const std::string& busName,
        std::chrono::milliseconds timeout = std::chrono::seconds(120));
    // Waits for the daemon to exit; returns its exit code, -1 on time-out,
    // 128+signal when killed.
    int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(120));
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
    std::vector<std::string> names_; // owned once, as waitForName saw
};

// Path of a built program, from the UBB_BUILD_DIR the test runner sets.
std::string buildPath(const std::string& relative);

// The pid in the environment variable (the board's UBB_PID_<daemon>, ...);
// 0 when it is not set.
int boardPid(const char* variable);

// Peers stopped (SIGSTOP), as hung ones look on a board, from construction
// until end() or the end of the scope (SIGCONT).
class PeerHold
{
  public:
    explicit PeerHold(std::vector<int> pids);
    ~PeerHold();
    PeerHold(const PeerHold&) = delete;
    PeerHold& operator=(const PeerHold&) = delete;

    // Calls probe every 200 ms (real) until length has passed since the
    // hold began; gives the longest a call took.
    std::chrono::milliseconds probeUntil(std::chrono::milliseconds length,
                                         const std::function<void()>& probe);
    void end();

  private:
    std::vector<int> pids_;
    std::chrono::steady_clock::time_point began_;
};

} // namespace testing_board
