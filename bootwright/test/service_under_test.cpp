/*
 * Runs the service on a detached thread of the test program and observes it from outside, over the
 * system bus. A global test environment creates the signal recorder first and the service second,
 * so that no early signal is missed. Properties are read and written by busctl child processes. To
 * read signals, the code first makes a property round trip to the service, then sends a marker
 * through the bus to the recorder, and only then copies the recorded lines.
 */
#include "service_under_test.hpp"

#include "bootwright.hpp"
#include "dbus/dbus_service.hpp"
#include "process.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace service_under_test
{

namespace
{

const std::string ownTree = "/xyz/openbmc_project/Bootwright";
const std::string markPath = "/xyz/openbmc_project/test/recorder";
const std::string markInterface = "xyz.openbmc_project.Test.Recorder";

std::string text(const sdbus::Variant& v)
{
    return v.containsValueOfType<std::string>() ? v.get<std::string>() : "?";
}

class Recorder
{
  public:
    Recorder() : bus_(sdbus::createSystemBusConnection())
    {
        // The match names no sender or path, so the callback gets signals of the whole bus and
        // record() has to filter them.
        slot_ = bus_->addMatch("type='signal'",
                               [this](sdbus::Message& m) { record(m); });
        // From here record() runs on the connection's own thread, which is why seen_ and marks_
        // are only touched under mutex_.
        bus_->enterEventLoopAsync();
    }

    std::vector<std::string> all()
    {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    // Sends a marker signal from another connection and waits until this
    // recorder has it: the bus delivers to us in order, so everything sent
    // before the marker has been recorded too.
    bool caughtUp()
    {
        // A fresh token per call keeps a late marker of an earlier, timed-out call from ending
        // this wait.
        const uint64_t token = nextToken_++;
        const auto r = common::process::run(
            {"busctl", "--timeout=30", "emit", markPath, markInterface, "Mark",
             "t", std::to_string(token)});
        if (!r.exited || r.exitCode != 0)
        {
            return false;
        }
        std::unique_lock lock(mutex_);
        // The predicate is tested before sleeping, so a marker that arrived before the lock was
        // taken still counts.
        return marked_.wait_for(lock, std::chrono::seconds(60), [&] {
            return marks_.contains(token);
        });
    }

  private:
    void record(sdbus::Message& m)
    {
        const std::string member = m.getMemberName();
        std::vector<std::string> lines;
        if (member == "Mark" && m.getInterfaceName() == markInterface)
        {
            uint64_t token = 0;
            m >> token;
            std::lock_guard lock(mutex_);
            marks_.insert(token);
            marked_.notify_all();
            return;
        }
        if (member == "InterfacesAdded")
        {
            // The object's path is in the message body here; the header path is that of the object
            // manager that sent the signal.
            sdbus::ObjectPath path;
            std::map<std::string, std::map<std::string, sdbus::Variant>> added;
            m >> path >> added;
            if (std::string(path).rfind(ownTree, 0) != 0)
            {
                return;
            }
            // One signal gives one line per interface, sorted by interface name because the map is
            // ordered.
            for (const auto& entry : added)
            {
                lines.push_back("IA " + std::string(path) + " " + entry.first);
            }
        }
        else if (member == "PropertiesChanged")
        {
            const std::string path = m.getPath();
            if (path.rfind(ownTree, 0) != 0)
            {
                return;
            }
            std::string interface;
            std::map<std::string, sdbus::Variant> changed;
            // The third argument, the invalidated names, is left unread, so only properties sent
            // with a value give a line.
            m >> interface >> changed;
            for (const auto& [name, value] : changed)
            {
                lines.push_back("PC " + path + " " + interface + " " + name +
                                "=" + text(value));
            }
        }
        std::lock_guard lock(mutex_);
        seen_.insert(seen_.end(), lines.begin(), lines.end());
    }

    std::unique_ptr<sdbus::IConnection> bus_;
    sdbus::Slot slot_;
    std::mutex mutex_;
    std::condition_variable marked_;
    std::set<uint64_t> marks_;
    std::atomic<uint64_t> nextToken_{0};
    std::vector<std::string> seen_;
};

// Null until SetUp runs, and never deleted, so the event loop thread can use it until the process
// ends.
Recorder* recorder = nullptr;

// Starts the recorder, then the service, before the first test.
class ServiceEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        recorder = new Recorder;
        // Static because the detached thread still holds the pointer after SetUp returns.
        static PowerContext context;
        std::thread(RunDbusService, &context).detach();
        ASSERT_TRUE(WaitForDbusService(std::chrono::seconds(30)))
            << "the D-Bus service did not start";
    }
};

// Registered during static initialization, before main runs the tests; GoogleTest owns and deletes
// the environment.
[[maybe_unused]] const auto* environment =
    ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

} // namespace

std::vector<std::string> signals()
{
    return signalsSince(0);
}

std::vector<std::string> signalsSince(size_t from)
{
    // A round trip to the service: what it sent before has reached the bus;
    // then the recorder catches up with the bus.
    property(ownTree, powerStatusInterface, "StandbyPowerStatus");
    EXPECT_TRUE(recorder->caughtUp()) << "the signal recorder fell behind";
    auto all = recorder->all();
    // An index past the end is clamped: with five lines recorded, from 3 gives the last two and
    // from 9 gives none.
    return {all.begin() + static_cast<long>(std::min(from, all.size())),
            all.end()};
}

Command run(const std::vector<std::string>& argv)
{
    const auto r = common::process::run(argv);
    // A command that did not exit normally is reported as -1, so it can't pass for success.
    return {r.exited ? r.exitCode : -1, r.output};
}

std::string property(const std::string& path, const std::string& interface,
                     const std::string& name)
{
    auto r = run({"busctl", "--timeout=5", "get-property", bootwrightService,
                  path, interface, name});
    // s "value"
    const auto open = r.output.find('"');
    const auto close = r.output.rfind('"');
    if (r.exitCode != 0 || open == std::string::npos || close <= open)
    {
        return "<error: " + r.output + ">";
    }
    // For s "On" the quotes are at 2 and 5, so two characters are taken from position 3.
    return r.output.substr(open + 1, close - open - 1);
}

void setProperty(const std::string& path, const std::string& interface,
                 const std::string& name, const std::string& value)
{
    auto r = run({"busctl", "--timeout=5", "set-property", bootwrightService,
                  path, interface, name, "s", value});
    // A failure here returns from this function only; the calling test goes on unless it checks
    // for fatal failures.
    ASSERT_EQ(r.exitCode, 0) << r.output;
}

} // namespace service_under_test
