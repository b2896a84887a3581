#include "power_standins.hpp"

#include "control_client.hpp"

#include <chrono>
#include <thread>
#include <vector>

namespace gpumetricd_test
{

using namespace std::chrono_literals;

std::string gpuPath(int n)
{
    return "/xyz/openbmc_project/Vorel/GPU" + std::to_string(n);
}

std::string oamBootPath(const std::string& suffix)
{
    return "/xyz/openbmc_project/OamBoot/OAM_" + suffix;
}

std::string get(int n, const std::string& property)
{
    auto r = testing_board::busctl(
        {"get-property", vorelService, gpuPath(n), valueInterface, property});
    return r.exitCode == 0 ? r.output : "error: " + r.output;
}

bool hostDriverUp(int n)
{
    // The newline is part of what busctl prints. A failed call yields an "error: " text, so it
    // counts as not up, just like "b false".
    return get(n, "HostDriverStatus") == "b true\n";
}

Body change(const std::string& interface, const std::string& property,
            const sdbus::Variant& value)
{
    // Captures by copy: the returned Body may run after the caller's arguments are gone.
    return [=](sdbus::Signal& signal) {
        signal
            << interface << std::map<std::string, sdbus::Variant>{{property, value}}
            << std::vector<std::string>{};
    };
}

ServiceStandin::ServiceStandin(const std::string& name) :
    bus_(name.empty() ? sdbus::createSystemBusConnection()
                      : sdbus::createSystemBusConnection(name)),
    name_(name)
{}

ServiceStandin::~ServiceStandin()
{
    // The order matters: the loop stops before the objects it dispatches to are removed, and the
    // objects go before the connection they were created on.
    bus_->leaveEventLoop();
    objects_.clear();
    bus_.reset();
    // The next test may own the name again.
    if (!name_.empty())
    {
        testing_board::eventually(
            [this] { return !testing_board::nameHasOwner(name_); }, 10s);
    }
}

sdbus::IObject& ServiceStandin::object(const std::string& path)
{
    // The first use of a path inserts an empty slot and fills it, later uses return the same
    // object. Sending from a path nobody registered therefore works too, from an object without
    // properties.
    auto& slot = objects_[path];
    if (!slot)
    {
        slot = sdbus::createObject(*bus_, path);
    }
    return *slot;
}

void ServiceStandin::send(const std::string& path, const Body& body)
{
    auto& from = object(path);
    auto signal = from.createSignal("org.freedesktop.DBus.Properties",
                                    "PropertiesChanged");
    body(signal);
    from.emitSignal(signal);
    // The bus daemon answers in order: once it has answered this, it has
    // routed the signal.
    auto daemon = sdbus::createProxy(*bus_, "org.freedesktop.DBus",
                                     "/org/freedesktop/DBus");
    // The id is not used. Only the wait for the reply matters.
    std::string id;
    daemon->callMethod("GetId")
        .onInterface("org.freedesktop.DBus")
        .storeResultsTo(id);
}

std::string ServiceStandin::uniqueName() const
{
    return bus_->getUniqueName();
}

PowerStatusStandin::PowerStatusStandin(const std::string& value) :
    ServiceStandin(bootwrightService), value_(value)
{
    auto& status = object(bootwrightPath);
    status.registerProperty("BasePowerStatus")
        .onInterface(powerInterface)
        .withGetter([this] {
            // The getter runs on the event loop thread while a test may be inside set().
            std::lock_guard guard(lock_);
            return value_;
        });
    status.finishRegistration();
    bus_->enterEventLoopAsync();
}

void PowerStatusStandin::set(const std::string& value)
{
    std::lock_guard guard(lock_);
    value_ = value;
}

// Stores the value before sending, so a listener that answers the signal with a Get already reads
// the new one.
void PowerStatusStandin::announce(const std::string& value)
{
    set(value);
    send(bootwrightPath,
         change(powerInterface, "BasePowerStatus", sdbus::Variant(value)));
}

// For example, a count of 20 sleeps two real seconds, room for about a hundred nominal cycles of
// 20 ms.
void letCyclesPass(size_t count)
{
    // A cycle is one second at the daemon's scale of 0.02: five times that.
    std::this_thread::sleep_for(count * std::chrono::milliseconds(100));
}

OamBootStandin::OamBootStandin(bool booted) :
    ServiceStandin(oamBootService), booted_(booted)
{
    for (int n = 0; n < 8; ++n)
    {
        auto& oam = object(oamBootPath(std::to_string(n)));
        oam.registerProperty("isOamBooted")
            .onInterface(oamBootInterface)
            .withGetter([this] { return booted_.load(); });
        oam.finishRegistration();
    }
    bus_->enterEventLoopAsync();
}

// Only the signal carries the new value: Get keeps answering what the constructor was given.
void OamBootStandin::announce(const std::string& suffix, bool booted)
{
    send(oamBootPath(suffix),
         change(oamBootInterface, "isOamBooted", sdbus::Variant(booted)));
}

void BoardWithoutBootwright::SetUp()
{
    // A failed assertion here skips the test body, which could not claim names that are already
    // owned.
    ASSERT_FALSE(testing_board::nameHasOwner(bootwrightService));
    ASSERT_FALSE(testing_board::nameHasOwner(oamBootService));
    ubbsim::control("reg force 3 0x56 0x61 0xff 0xff");
    for (int n = 0; n < 8; ++n)
    {
        const std::string gpu = "gpu " + std::to_string(n) + " ";
        ubbsim::control(gpu + "fault clear");
        ubbsim::control(gpu + "set host auto");
        ubbsim::control(gpu + "calllog clear");
        ubbsim::control(gpu + "recoveries clear");
    }
}

void BoardWithoutBootwright::TearDown()
{
    ubbsim::control("reg release 3 0x56 0x61");
}

std::unique_ptr<testing_board::Daemon> BoardWithoutBootwright::startGpumetricd()
{
    auto d = std::make_unique<testing_board::Daemon>(
        std::vector<std::string>{
            testing_board::buildPath("gpumetricd/gpumetricd")},
        std::vector<std::string>{"UBB_TIME_SCALE=0.02"});
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The daemon is handed back even after a timeout.
    EXPECT_TRUE(d->waitForName(vorelService, 30s)) << d->output();
    return d;
}

size_t BoardWithoutBootwright::lines(const testing_board::Daemon& daemon,
                                     const std::string& text)
{
    return testing_board::occurrences(daemon.output(), text);
}

} // namespace gpumetricd_test
