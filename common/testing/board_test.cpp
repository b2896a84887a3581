/*
 * Helpers for tests that run real daemons against the system bus and the journal. Daemon starts a
 * program with its output in a temporary file, waits for its bus name and, when destroyed, stops
 * it and waits until its names are free. Bus questions go through busctl as child processes, while
 * the journal is read in-process into JSON shaped like journalctl's. Waits for outside state share
 * eventually, which spaces its checks out. PeerHold freezes other processes for a while to show
 * how callers fare without them.
 */
#include "board_test.hpp"

#include "process.hpp"
#include "time.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

namespace testing_board
{

namespace
{

// Whether journalctl -o json shows value as a string: valid UTF-8 without
// control characters other than tab and newline.  Otherwise it shows the
// bytes as an array of numbers.
bool printable(std::string_view value)
{
    for (size_t i = 0; i < value.size();)
    {
        const auto lead = static_cast<unsigned char>(value[i]);
        const size_t length = lead < 0x80           ? 1
                              : (lead >> 5) == 0x06 ? 2
                              : (lead >> 4) == 0x0E ? 3
                              : (lead >> 3) == 0x1E ? 4
                                                    : 0;
        // A length of 0 is a byte that cannot begin a character; the second test catches a
        // character cut off by the end of the value.
        if (length == 0 || i + length > value.size())
        {
            return false;
        }
        // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07
        // for four.
        uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k)
        {
            const auto next = static_cast<unsigned char>(value[i + k]);
            if ((next & 0xC0) != 0x80)
            {
                return false;
            }
            code = (code << 6) | (next & 0x3F);
        }
        // The smallest code that needs each length, indexed by length. The bytes C0 80 decode to
        // 0, below 0x80, and are refused as an overlong form.
        static constexpr uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
        // Besides overlong forms this refuses codes past Unicode's end, surrogates, and both
        // ranges of control characters.
        if (code < shortest[length] || code > 0x10FFFF ||
            (code >= 0xD800 && code <= 0xDFFF) ||
            (code < 0x20 && code != '\t' && code != '\n') ||
            (code >= 0x7F && code <= 0x9F))
        {
            return false;
        }
        i += length;
    }
    return true;
}

// One entry's fields as journalctl -o json gives them: a field that occurs
// more than once becomes an array of its values.
nlohmann::json entryFields(sd_journal* j)
{
    auto entry = nlohmann::json::object();
    const void* data = nullptr;
    size_t length = 0;
    SD_JOURNAL_FOREACH_DATA(j, data, length)
    {
        const std::string_view field(static_cast<const char*>(data), length);
        const auto eq = field.find('=');
        if (eq == std::string_view::npos)
        {
            continue;
        }
        const std::string name(field.substr(0, eq));
        const auto text = field.substr(eq + 1);
        nlohmann::json value;
        if (printable(text))
        {
            value = std::string(text);
        }
        else
        {
            value = nlohmann::json::array();
            for (const char c : text)
            {
                value.push_back(static_cast<unsigned char>(c));
            }
        }
        auto it = entry.find(name);
        if (it == entry.end())
        {
            entry[name] = std::move(value);
            continue;
        }
        // A single value has to be wrapped before a second is added: "a" becomes ["a"]. An array
        // of numbers is itself one unprintable value, so it is wrapped too, while an array of
        // strings or arrays is already the list.
        if (!it->is_array() || (!it->empty() && it->front().is_number()))
        {
            *it = nlohmann::json::array({*it});
        }
        it->push_back(std::move(value));
    }
    // The timestamps are not among the entry's data fields and have to be asked for. They are
    // stored as strings of microseconds.
    uint64_t usec = 0;
    if (sd_journal_get_realtime_usec(j, &usec) >= 0)
    {
        entry["__REALTIME_TIMESTAMP"] = std::to_string(usec);
    }
    sd_id128_t boot{};
    if (sd_journal_get_monotonic_usec(j, &usec, &boot) >= 0)
    {
        entry["__MONOTONIC_TIMESTAMP"] = std::to_string(usec);
    }
    return entry;
}

} // namespace

// Read in-process (one journalctl start less a call: waits call this many
// times a test).
std::vector<nlohmann::json> journal(const std::vector<std::string>& matches)
{
    // Has journald write out what it has already received, so that a message logged just before
    // the call is found.
    common::process::run({"journalctl", "--sync"});
    std::vector<nlohmann::json> entries;
    sd_journal* j = nullptr;
    if (sd_journal_open(&j, SD_JOURNAL_LOCAL_ONLY) < 0)
    {
        return entries;
    }
    // Zero lifts the size limit on fields, so long messages are not cut.
    sd_journal_set_data_threshold(j, 0);
    // journalctl's match terms: FIELD=value, and "+" between alternatives.
    for (const auto& match : matches)
    {
        const int r = match == "+"
                          ? sd_journal_add_disjunction(j)
                          : sd_journal_add_match(j, match.data(), match.size());
        // A term that is not accepted gives an empty list, which a caller cannot tell from no
        // matching entry.
        if (r < 0)
        {
            sd_journal_close(j);
            return entries;
        }
    }
    SD_JOURNAL_FOREACH(j)
    {
        entries.push_back(entryFields(j));
    }
    sd_journal_close(j);
    return entries;
}

BusctlResult busctl(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"busctl", "--system", "--timeout=30"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = common::process::run(argv);
    // Exit codes are never negative, so -1 marks a busctl that did not start or was killed by a
    // signal.
    return {result.exited ? result.exitCode : -1, result.output};
}

bool nameHasOwner(const std::string& busName)
{
    auto r = busctl({"call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                     "org.freedesktop.DBus", "NameHasOwner", "s", busName});
    return r.exitCode == 0 && r.output.find("true") != std::string::npos;
}

// busctl prints the reply as its type and value, for example "u 1234". Gives -1 when the name has
// no owner or the call fails.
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

std::string buildPath(const std::string& relative)
{
    const char* dir = std::getenv("UBB_BUILD_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/" + relative;
}

Daemon::Daemon(std::vector<std::string> argv, std::vector<std::string> env)
{
    // mkstemp creates the file and fills in its name. Only the name is needed, as the output is
    // passed on by path, so the descriptor is closed at once.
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

// The search goes on one character after each find, so overlapping places count: "aa" occurs twice
// in "aaa".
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

namespace
{

// The pauses of a wait.  A check that starts programs (busctl, journalctl)
// costs tens of milliseconds of CPU, so the pause grows from the first one
// to a quarter second, and is never shorter than the last check took: a long
// wait does not keep a core busy, which on a small machine slows the very
// daemons it waits for.
class Backoff
{
  public:
    explicit Backoff(std::chrono::milliseconds first) :
        next_(first), longest_(std::max(first, std::chrono::milliseconds(250)))
    {}

    // Sleeps before the next check, never past deadline.
    void pause(std::chrono::steady_clock::duration checkTook,
               std::chrono::steady_clock::time_point deadline)
    {
        // With a first pause of 100 ms the pauses grow to 150, 225 and then 250 ms. A check that
        // took 400 ms is followed by at least 400 ms of rest, unless the deadline is nearer.
        auto wait =
            std::max<std::chrono::steady_clock::duration>(next_, checkTook);
        // Negative once the deadline has passed, hence the test before sleeping.
        wait = std::min(wait, deadline - std::chrono::steady_clock::now());
        if (wait > std::chrono::steady_clock::duration::zero())
        {
            std::this_thread::sleep_for(wait);
        }
        next_ = std::min(longest_, next_ * 3 / 2);
    }

  private:
    std::chrono::milliseconds next_;
    std::chrono::milliseconds longest_;
};

} // namespace

// Checks at least once, even with a timeout of zero. As a pause ends at the deadline at the
// latest, a last check is made there before giving up.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Backoff backoff(poll);
    for (;;)
    {
        const auto checked = std::chrono::steady_clock::now();
        if (done())
        {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
        {
            return false;
        }
        backoff.pause(now - checked, deadline);
    }
}

// The next test may start the same daemon again: it is gone, and the bus
// has let go of its names, before this returns.
Daemon::~Daemon()
{
    if (running())
    {
        // SIGTERM lets the daemon end in order. After ten seconds SIGKILL follows, which cannot be
        // ignored, so the blocking wait after it comes to an end; it is repeated only when a
        // signal interrupts it.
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

// Also collects the exit status, which the kernel hands out only once, so it is kept in status_.
// There -1 means not collected yet, and later calls no longer ask about a pid that may have been
// reused.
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
        // Death by a signal is given as a shell does, 128 plus the signal: 137 for SIGKILL.
        status_ =
            WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return r == 0;
}

bool Daemon::waitForName(const std::string& busName,
                         std::chrono::milliseconds timeout)
{
    bool owned = false;
    eventually(
        [&] {
            owned = nameHasOwner(busName);
            // A daemon that has ended will not take the name, so the wait stops early. That is why
            // the result is owned and not what eventually returns.
            return owned || !running();
        },
        timeout);
    // Only a name held by this very process is remembered. The destructor would otherwise wait for
    // a name that someone else keeps.
    if (owned && ownerPid(busName) == pid_)
    {
        names_.push_back(busName);
    }
    return owned;
}

// Gives the exit status, at once if the daemon has already ended, or -1 if it still runs at the
// deadline.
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

// Reads the file from its start at each call, so it gives everything written so far, also while
// the daemon runs.
std::string Daemon::output() const
{
    std::ifstream in(outputPath_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// An unset variable and text that is not a number both give 0, which PeerHold passes over.
int boardPid(const char* variable)
{
    const char* text = std::getenv(variable);
    return text == nullptr ? 0 : std::atoi(text);
}

PeerHold::PeerHold(std::vector<int> pids) :
    pids_(std::move(pids)), began_(std::chrono::steady_clock::now())
{
    for (int pid : pids_)
    {
        // kill takes 0 as the caller's own process group and -1 as nearly every process, and these
        // are the values boardPid and ownerPid give for no process.
        if (pid > 0)
        {
            ::kill(pid, SIGSTOP);
        }
    }
}

// Resumes the peers also when a failed assertion leaves the test early; they would otherwise stay
// stopped.
PeerHold::~PeerHold()
{
    end();
}

// The length counts from the start of the hold, not from this call. Returns the time of the
// slowest probe, or zero when the length had already passed and none was made.
std::chrono::milliseconds PeerHold::probeUntil(
    std::chrono::milliseconds length, const std::function<void()>& probe)
{
    std::chrono::steady_clock::duration slowest{};
    while (std::chrono::steady_clock::now() - began_ < length)
    {
        const auto begin = std::chrono::steady_clock::now();
        probe();
        slowest = std::max(slowest, std::chrono::steady_clock::now() - begin);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(slowest);
}

void PeerHold::end()
{
    for (int pid : pids_)
    {
        if (pid > 0)
        {
            ::kill(pid, SIGCONT);
        }
    }
    // Makes a second call, such as the destructor's after an explicit end, do nothing.
    pids_.clear();
}

} // namespace testing_board
