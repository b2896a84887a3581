/*
 * Drives a simulated board and a linkwatchd process for the tests. PoweredBoard puts the simulator
 * into a known healthy state, waits for base power and writes the shipped configuration; a test
 * then starts the daemon itself. Teardown stops the daemon before it replays the registered undo
 * requests. SignalRecorder listens on its own bus connection and thread and turns each signal it
 * understands into text lines, which tests wait for under a shared mutex.
 */
#include "board_fixture.hpp"

#include "control_client.hpp"
#include "process.hpp"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace linkwatchd_board
{

using namespace std::chrono_literals;
using testing_board::busctl;
using testing_board::eventually;

std::string board(const std::string& request)
{
    return ubbsim::control(request);
}

std::string getFrom(const std::string& from, const std::string& path,
                    const std::string& iface, const std::string& name)
{
    auto r = busctl({"get-property", from, path, iface, name});
    // The output is busctl's own text, type letter and newline included, such as "d 41.5\n". A
    // failed call gives an empty string.
    return r.exitCode == 0 ? r.output : "";
}

std::string get(const std::string& path, const std::string& iface,
                const std::string& name)
{
    return getFrom(service, path, iface, name);
}

double value(const std::string& path)
{
    const std::string out =
        get(path, "xyz.openbmc_project.Sensor.Value", "Value");
    // Stays NaN when the read fails or the property is not a double. For "d 41.5\n" the parse
    // starts after the two-character prefix and stops at the newline.
    double v = NAN;
    if (out.rfind("d ", 0) == 0)
    {
        v = std::strtod(out.c_str() + 2, nullptr);
    }
    return v;
}

bool valueIs(const std::string& path, double wanted)
{
    // An exact comparison, and false for any NaN, so it cannot be used to wait for a missing
    // reading.
    return value(path) == wanted;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeConfig(const std::string& text)
{
    std::filesystem::create_directories("/etc/retimerMon");
    // The temporary stream closes at the end of the statement, so the text is written out before a
    // daemon is started.
    std::ofstream(configPath) << text;
}

void shippedConfig()
{
    // UBB_SOURCE_DIR must be set, since a std::string cannot be built from a null pointer.
    writeConfig(readFile(std::string(std::getenv("UBB_SOURCE_DIR")) +
                         "/service_files/retimer_config.json"));
}

std::string member(const std::string& name, int type, int num,
                   const std::string& levels, int frequency)
{
    // name and levels go in as they are, without escaping; levels must be JSON text of its own,
    // which also lets a test pass a wrong kind.
    return "\"" + name + "\": {\"Frequency\": " + std::to_string(frequency) +
           ", \"Window_size\": 1, \"Type\": " + std::to_string(type) +
           ", \"Num\": " + std::to_string(num) +
           ", \"Subdir\": \"x/\", \"Threshold\": " + levels + "}";
}

std::string configOf(const std::vector<std::string>& members)
{
    std::string text = "{";
    for (const auto& m : members)
    {
        // A size of 1 means only the opening brace is there, so the first member gets no comma.
        text += (text.size() > 1 ? ",\n" : "\n") + m;
    }
    return text + "\n}\n";
}

size_t journalCount(const std::string& message)
{
    return testing_board::journal({"MESSAGE=" + message}).size();
}

bool journalHas(const std::string& message)
{
    return journalCount(message) > 0;
}

bool i2cEventLogged(const std::string& text, int retimer)
{
    char address[64];
    // Retimer 3 is looked for as 0x23. Text and address must occur in the same entry, so another
    // retimer's event does not match.
    std::snprintf(address, sizeof(address),
                  "I2C bus 13 at slave address 0x%02x", 0x20 + retimer);
    for (const auto& e : testing_board::journal({"PRIORITY=4"}))
    {
        const std::string m = e.value("MESSAGE", "");
        if (m.find(text) != std::string::npos &&
            m.find(address) != std::string::npos)
        {
            return true;
        }
    }
    return false;
}

testing_board::BusctlResult busctlAsNobody(const std::vector<std::string>& args)
{
    // Runs busctl under an unprivileged user and group with no extra groups, so the bus sees a
    // caller without root's rights.
    std::vector<std::string> argv{
        "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
        "busctl",  "--system",      "--timeout=5"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = common::process::run(argv);
    // -1 marks a process that did not exit normally, keeping it apart from busctl's own exit
    // codes.
    return {r.exited ? r.exitCode : -1, r.output};
}

void setUpdateOnGoing(bool on)
{
    busctl({"set-property", "xyz.openbmc_project.Software.BMC.Updater",
            "/xyz/openbmc_project/software",
            "xyz.openbmc_project.Software.UpdateStatus", "RetimerUpdateOnGoing",
            "b", on ? "true" : "false"});
}

void crashDump(const std::vector<std::string>& callArgs)
{
    // callArgs continues the busctl command line: the method name first, then the signature and
    // its arguments if there are any.
    std::vector<std::string> argv{"call", "com.zalvo.crashdump",
                                  "/com/zalvo/crashdump/Boot",
                                  "xyz.openbmc_project.Boot.AllBootSuccess"};
    argv.insert(argv.end(), callArgs.begin(), callArgs.end());
    auto r = busctl(argv);
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

// --- SignalRecorder ---

namespace
{

// Expects the read position at a variant and moves past it, even for a type it shows only as "?",
// so that the caller can leave the dictionary entry.
std::string variantText(sd_bus_message* m)
{
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m, &type, &contents) < 0 ||
        contents == nullptr)
    {
        return "?";
    }
    std::string text = "?";
    sd_bus_message_enter_container(m, 'v', contents);
    if (contents[0] == 'd')
    {
        double d = 0;
        sd_bus_message_read_basic(m, 'd', &d);
        char buf[32];
        // %g keeps six significant digits: 41.5 stays "41.5" but 1234567 becomes "1.23457e+06".
        // Expected lines must be written the same way.
        std::snprintf(buf, sizeof(buf), "%g", d);
        text = buf;
    }
    else if (contents[0] == 'b')
    {
        int b = 0;
        sd_bus_message_read_basic(m, 'b', &b);
        text = b ? "true" : "false";
    }
    else
    {
        sd_bus_message_skip(m, contents);
    }
    sd_bus_message_exit_container(m);
    return text;
}

} // namespace

SignalRecorder::SignalRecorder()
{
    // The match is in place before the thread starts, so signals sent after construction are not
    // missed. The connection is private because sd-bus objects must not be used from two threads
    // at once.
    if (sd_bus_open_system(&bus_) < 0 ||
        sd_bus_add_match(
            bus_, &slot_,
            "type='signal',sender='xyz.openbmc_project.RetimerMon'", onSignal,
            this) < 0)
    {
        ADD_FAILURE() << "cannot watch linkwatchd's signals";
    }
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] {
        for (;;)
        {
            // Drained completely before polling: messages already queued inside sd-bus would not
            // make the socket readable again.
            while (sd_bus_process(bus_, nullptr) > 0)
            {}
            pollfd fds[2] = {{sd_bus_get_fd(bus_), POLLIN, 0},
                             {stopFd_, POLLIN, 0}};
            poll(fds, 2, 100);
            if (fds[1].revents != 0)
            {
                return;
            }
        }
    });
}

SignalRecorder::~SignalRecorder()
{
    const uint64_t one = 1;
    // Wakes the thread out of poll(). The join has to come before the closing calls below, as the
    // thread uses both the descriptor and the bus until it returns.
    [[maybe_unused]] auto n = write(stopFd_, &one, sizeof(one));
    thread_.join();
    close(stopFd_);
    sd_bus_slot_unref(slot_);
    sd_bus_flush_close_unref(bus_);
}

// Produces three line forms: "InterfacesAdded object interface", "path member number" and "path
// property=value". Runs on the recorder's thread, from sd_bus_process().
int SignalRecorder::onSignal(sd_bus_message* m, void* self, sd_bus_error*)
{
    auto* recorder = static_cast<SignalRecorder*>(self);
    const std::string path = sd_bus_message_get_path(m);
    const std::string member = sd_bus_message_get_member(m);
    if (member == "InterfacesAdded")
    {
        const char* object = nullptr;
        sd_bus_message_read_basic(m, 'o', &object);
        sd_bus_message_enter_container(m, 'a', "{sa{sv}}");
        // Entering gives 0 at the end of the array, which ends the loop; each interface of the
        // object makes its own line.
        while (sd_bus_message_enter_container(m, 'e', "sa{sv}") > 0)
        {
            const char* iface = nullptr;
            sd_bus_message_read_basic(m, 's', &iface);
            sd_bus_message_skip(m, "a{sv}");
            recorder->record(std::string("InterfacesAdded ") + object + " " +
                             iface);
            sd_bus_message_exit_container(m);
        }
        return 0;
    }
    if (member != "PropertiesChanged")
    {
        // Other signals are recorded only if their first argument is a double; the rest are
        // dropped silently.
        double v = NAN;
        if (sd_bus_message_read_basic(m, 'd', &v) >= 0)
        {
            char buf[32];
            std::snprintf(buf, sizeof(buf), "%g", v);
            recorder->record(path + " " + member + " " + buf);
        }
        return 0;
    }
    const char* iface = nullptr;
    sd_bus_message_read_basic(m, 's', &iface);
    sd_bus_message_enter_container(m, 'a', "{sv}");
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0)
    {
        const char* name = nullptr;
        sd_bus_message_read_basic(m, 's', &name);
        recorder->record(path + " " + name + "=" + variantText(m));
        sd_bus_message_exit_container(m);
    }
    return 0;
}

void SignalRecorder::record(std::string line)
{
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    changed_.notify_all();
}

std::vector<std::string> SignalRecorder::lines() const
{
    std::lock_guard lock(mutex_);
    // Returns a copy, so callers can walk it without the lock while new lines arrive.
    return lines_;
}

std::vector<std::string> SignalRecorder::linesOf(
    const std::string& prefix) const
{
    std::vector<std::string> found;
    for (const auto& l : lines())
    {
        if (l.rfind(prefix, 0) == 0)
        {
            found.push_back(l);
        }
    }
    return found;
}

// The caller must hold mutex_. Taking it here would deadlock waitFor(), whose predicate runs with
// the lock held.
size_t SignalRecorder::countLocked(const std::string& line) const
{
    return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
}

bool SignalRecorder::waitFor(const std::string& line, size_t times,
                             std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    // Counts lines since construction or the last clear(), so one that arrived before the call
    // satisfies it immediately.
    return changed_.wait_for(lock, timeout,
                             [&] { return countLocked(line) >= times; });
}

void SignalRecorder::clear()
{
    std::lock_guard lock(mutex_);
    lines_.clear();
}

// --- PoweredBoard ---

void PoweredBoard::SetUp()
{
    board("line set GPU_BASE_PWR_EN 1");
    for (int n = 0; n < 8; ++n)
    {
        const std::string r = "retimer " + std::to_string(n) + " ";
        // Temperature and version differ by index, so a reading from the wrong retimer shows:
        // retimer 3 has 43 degrees and version part 103.
        board(r + "temp " + std::to_string(40 + n));
        board(r + "linkstate 6");
        board(r + "health 1");
        board(r + "rate 5");
        board(r + "width 16");
        board(r + "recoveries 0");
        board(r + "version 2 5 " + std::to_string(100 + n));
    }
    busctl({"set-property", "com.zalvo.crashdump", "/com/zalvo/crashdump/Boot",
            "xyz.openbmc_project.Boot.AllBootSuccess", "BootHealthy", "b",
            "true"});
    setUpdateOnGoing(false);
    // Comes after the enable line is set, and a timeout ends SetUp before the configuration is
    // written.
    ASSERT_TRUE(eventually(
        [] {
            return getFrom("xyz.openbmc_project.Bootwright",
                           "/xyz/openbmc_project/Bootwright",
                           "xyz.openbmc_project.Bootwright.Power_Status",
                           "BasePowerStatus") == "s \"On\"\n";
        },
        120s));
    shippedConfig();
}

void PoweredBoard::TearDown()
{
    // The daemon goes first, so it does not react to the board being put back.
    daemon_.reset();
    // Newest first: if two requests touch the same setting, the one registered earliest has the
    // last word.
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it)
    {
        // Caught per request, so one failure is reported and the remaining ones still run.
        try
        {
            board(*it);
        }
        catch (const std::exception& e)
        {
            ADD_FAILURE() << *it << ": " << e.what();
        }
    }
}

void PoweredBoard::undoAtEnd(std::string request)
{
    undo_.push_back(std::move(request));
}

void PoweredBoard::start(const std::string& scale)
{
    daemon_ = std::make_unique<testing_board::Daemon>(
        std::vector<std::string>{
            testing_board::buildPath("linkwatchd/linkwatchd")},
        std::vector<std::string>{"UBB_TIME_SCALE=" + scale});
    // Once the name is on the bus, a test can address the daemon.
    ASSERT_TRUE(daemon_->waitForName(service));
}

void PoweredBoard::startAndSetUp(const std::string& scale)
{
    start(scale);
    ASSERT_TRUE(waitFor("All the Retimer device setup is completed."))
        << output();
}

std::string PoweredBoard::output() const
{
    return daemon_ ? daemon_->output() : "";
}

bool PoweredBoard::waitFor(const std::string& line, size_t times,
                           std::chrono::milliseconds timeout)
{
    // Searches the whole output since the start, so earlier occurrences count towards times.
    return eventually(
        [&] { return testing_board::occurrences(output(), line) >= times; },
        timeout);
}

} // namespace linkwatchd_board
