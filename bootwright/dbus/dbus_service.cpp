#include "dbus/dbus_service.hpp"

#include "asio_bus.hpp"
#include "bootwright.hpp"
#include "dbus/dbus_objects.hpp"
#include "logging.hpp"
#include "secureboot/secure_boot_dbus.hpp"
#include "time.hpp"
#include "vr/vr_info_objects.hpp"
#include "vr/vr_inventory.hpp"
#include "zalvolib.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

using phosphor::logging::level;

#define CONSOLE_LINE(lvl)                                                      \
    Logger(level::lvl, __FILE__, __LINE__, true, false, true, "", "", "", "")

namespace
{

// Set once by the D-Bus thread when it serves every interface.
struct Readiness
{
    std::mutex lock;
    std::condition_variable changed;
    bool ready = false;
};

Readiness& serviceReadiness()
{
    static Readiness readiness;
    return readiness;
}

void signalServiceReady()
{
    Readiness& r = serviceReadiness();
    {
        std::lock_guard hold(r.lock);
        r.ready = true;
    }
    r.changed.notify_all();
}

constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";

// Where the other threads' writes of the service's own properties are
// applied: the D-Bus thread, between the requests it serves, in the order
// they were made.  A Set call to the own name would wait for that thread
// just the same, but a method may hold the thread for longer than such a
// call's time-out, and a write that timed out would be lost.
struct OwnWrites
{
    std::mutex lock;
    boost::asio::io_context* loop = nullptr; // set once every interface serves
    DbusObjectServer* server = nullptr;
};

OwnWrites& ownWrites()
{
    static OwnWrites writes;
    return writes;
}

void serveOwnWrites(boost::asio::io_context& loop, DbusObjectServer& server)
{
    OwnWrites& w = ownWrites();
    std::lock_guard hold(w.lock);
    w.loop = &loop;
    w.server = &server;
}

bool store(DbusInterface& target, const std::string& property,
           const std::string& value)
{
    return target.storeText(property, value);
}

bool store(DbusInterface& target, const std::string& property, bool value)
{
    return target.storeFlag(property, value);
}

// Waits until the D-Bus thread has applied the value; nothing when the
// service does not serve yet.
template <typename T>
std::optional<bool> applyOnDispatchThread(const std::string& interface,
                                          const std::string& property,
                                          const T& value)
{
    auto applied = std::make_shared<std::promise<bool>>();
    std::future<bool> result = applied->get_future();
    {
        OwnWrites& w = ownWrites();
        std::lock_guard hold(w.lock);
        if (w.loop == nullptr)
        {
            return std::nullopt;
        }
        boost::asio::post(*w.loop, [server = w.server, interface, property,
                                    value, applied] {
            DbusInterface* target = server->find(bootwrightPath, interface);
            bool stored = false;
            try
            {
                stored = target != nullptr && store(*target, property, value);
            }
            catch (const sdbus::Error&)
            {
                // The change signal could not be sent: the writer says so.
            }
            applied->set_value(stored);
        });
    }
    return result.get();
}

// Set on the D-Bus thread: a blocking call to the own service from there
// could only be answered by the thread that waits for it.
thread_local bool onDispatchThread = false;

bool refusedOnDispatchThread(const char* operation)
{
    if (onDispatchThread)
    {
        CONSOLE_LINE(ERR) << operation
                          << " must not be called from the D-Bus thread";
    }
    return onDispatchThread;
}

std::unique_ptr<sdbus::IProxy> proxyOn(const std::string& service,
                                       const std::string& path)
{
    return sdbus::createProxy(ThreadBus(), service, path);
}

// A service that is registered but not served would make every later call
// wait for its time-out: end the process so the service manager restarts
// it.
[[noreturn]] void fatal(const std::string& text)
{
    CONSOLE_LINE(ERR) << text;
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
}

struct PowerStatusProperty
{
    const char* name;
    const char* logName;
    bool (*flag)(const PowerContext&);
    const char* onText;
    const char* offText;
};

const std::array<PowerStatusProperty, 6> powerStatusProperties{{
    {"StandbyPowerStatus", "StandbyPowerStatus",
     [](const PowerContext& c) -> bool { return c.standbyOn; }, "On", "Off"},
    {"BasePowerStatus", "BasePowerStatus",
     [](const PowerContext& c) -> bool { return c.baseOn; }, "On", "Off"},
    {"OAMErrorInjection", "OAMErrorInjection",
     [](const PowerContext& c) -> bool { return c.oamErrorInjection; },
     "Enable", "Disable"},
    {"UBBFPGAStatus", "UBBFPGAStatus",
     [](const PowerContext& c) -> bool { return c.ubbFpgaStatus; }, "True",
     "False"},
    {"SMCFPGAStatus", "SMCFPGAStatus",
     [](const PowerContext& c) -> bool { return c.smcFpgaStatus; }, "True",
     "False"},
    {"ServerResetStatus", "Server_Reset_Status",
     [](const PowerContext& c) -> bool { return c.serverReset; }, "True",
     "False"},
}};

void addPowerStatus(DbusObjectServer& server, const PowerContext& context)
{
    DbusInterface& status =
        server.addInterface(bootwrightPath, powerStatusInterface);
    for (const auto& p : powerStatusProperties)
    {
        if (!status.addProperty(p.name, p.flag(context) ? p.onText : p.offText))
        {
            fatal(std::string("Dbus interface ") + powerStatusInterface +
                  " register property " + " " + p.logName + " fail.");
        }
    }
    if (!status.activate())
    {
        fatal(std::string("Dbus interface ") + powerStatusInterface +
              " could not be served");
    }
    status.announce();
}

void addVRInfo(DbusObjectServer& server)
{
    for (int n = 0; n < oamCount; ++n)
    {
        const std::string name = VRInfoInterfaceName(true, n);
        DbusInterface& board = server.addInterface(vrInfoPath, name);
        if (RegisterVRInfoProperties(server, board, name,
                                     "OAM_" + std::to_string(n)))
        {
            board.announce();
        }
    }
    const std::string name = VRInfoInterfaceName(false, -1);
    DbusInterface& ubb = server.addInterface(vrInfoPath, name);
    if (!RegisterVRInfoProperties(server, ubb, name, "UBB"))
    {
        fatal("Dbus interface " + name + " could not be served");
    }
    ubb.announce();
}

} // namespace

int RunDbusService(PowerContext* context)
{
    onDispatchThread = true;
    static const PowerContext cold;
    const PowerContext& power = context != nullptr ? *context : cold;

    boost::asio::io_context io;
    std::unique_ptr<sdbus::IConnection> bus;
    try
    {
        bus = sdbus::createSystemBusConnection();
        bus->requestName(bootwrightService);
    }
    catch (const sdbus::Error& e)
    {
        fatal(std::string("sd_bus_request_name ") + bootwrightService +
              " failed: " + e.what());
    }

    DbusObjectServer server(*bus);
    addPowerStatus(server, power);
    addVRInfo(server);
    RegisterSecureBootInterfaces(CreateSecureBootDbusContext(), server);

    common::AsioBus driver(io, *bus);
    serveOwnWrites(io, server);
    signalServiceReady();
    auto work = boost::asio::make_work_guard(io);
    try
    {
        io.run();
    }
    catch (const std::exception& e)
    {
        fatal(std::string("D-Bus event loop failed: ") + e.what());
    }
    return 0;
}

bool DbusServiceReady()
{
    Readiness& r = serviceReadiness();
    std::lock_guard hold(r.lock);
    return r.ready;
}

bool WaitForDbusService(std::chrono::milliseconds limit)
{
    Readiness& r = serviceReadiness();
    std::unique_lock hold(r.lock);
    return r.changed.wait_for(hold, limit, [&r] { return r.ready; });
}

void set_property(const std::string& name, bool value)
{
    for (const auto& p : powerStatusProperties)
    {
        if (name == p.name)
        {
            SetDbusProperty(powerStatusInterface, name,
                            value ? p.onText : p.offText);
            if (name == "BasePowerStatus")
            {
                SetChassisCurrentPowerState(value);
            }
            return;
        }
    }
    CONSOLE_LINE(ERR) << "[set_property] Dbus property " << name
                      << " is unreachable in Dbus interface "
                      << powerStatusInterface;
}

namespace
{

template <typename T>
void setOwnProperty(const std::string& interface, const std::string& property,
                    const T& value)
{
    if (refusedOnDispatchThread("SetDbusProperty"))
    {
        return;
    }
    bool stored = false;
    try
    {
        // sdbus-c++ makes every plain message (a Variant's) on one pseudo
        // connection that it creates on first use, not thread-safely: it is
        // made once here before the boot's parallel tasks can race to it.
        static const bool pseudoConnectionMade = [] {
            const sdbus::Variant first(true);
            return true;
        }();
        (void)pseudoConnectionMade;
        // Made first: a text that is not UTF-8 is refused as the bus would
        // refuse it.
        const sdbus::Variant variant(value);
        if (const auto applied =
                applyOnDispatchThread(interface, property, value))
        {
            stored = *applied;
        }
        else
        {
            // Before the service serves, only the bus can tell.
            proxyOn(bootwrightService, bootwrightPath)
                ->callMethod("Set")
                .onInterface(propertiesInterface)
                .withArguments(interface, property, variant);
            stored = true;
        }
    }
    catch (const sdbus::Error&)
    {}
    if (!stored)
    {
        CONSOLE_LINE(ERR) << "Set Dbus property - " << property
                          << " is unreachable in Dbus interface " << interface;
    }
}

} // namespace

void SetDbusProperty(const std::string& interface, const std::string& property,
                     const std::string& value)
{
    setOwnProperty(interface, property, value);
}

void SetDbusBoolProperty(const std::string& interface,
                         const std::string& property, bool value)
{
    setOwnProperty(interface, property, value);
}

void SetChassisCurrentPowerState(bool on)
{
    const std::string shortText = on ? "On" : "Off";
    const std::string state =
        "xyz.openbmc_project.State.Chassis.PowerState." + shortText;
    constexpr int lastAttempt = 11;
    for (int retry = 0;;)
    {
        try
        {
            proxyOn("xyz.openbmc_project.State.Chassis",
                    "/xyz/openbmc_project/state/chassis0")
                ->callMethod("Set")
                .onInterface(propertiesInterface)
                .withArguments(std::string("xyz.openbmc_project.State.Chassis"),
                               std::string("CurrentPowerState"),
                               sdbus::Variant(state));
            CONSOLE_LINE(INFO)
                << "The current Chassis Power state set to: " << shortText;
            return;
        }
        catch (const sdbus::Error& e)
        {
            if (++retry == lastAttempt)
            {
                CONSOLE_LINE(ERR)
                    << "SetChassisCurrentPowerState D-Bus error: " << e.what()
                    << "\n";
                return;
            }
            CONSOLE_LINE(INFO)
                << "SetChassisCurrentPowerState D-Bus failed: " << e.what()
                << ". Starting retry#" << retry;
            common::time::sleepFor(std::chrono::seconds(3));
        }
    }
}

std::string GetDbusPropertyLogged(phosphor::logging::level failureLevel,
                                  const std::string& interface,
                                  const std::string& objectPath,
                                  const std::string& property)
{
    if (refusedOnDispatchThread("GetDbusProperty"))
    {
        return {};
    }
    try
    {
        sdbus::Variant value;
        proxyOn(bootwrightService, objectPath)
            ->callMethod("Get")
            .onInterface(propertiesInterface)
            .withArguments(interface, property)
            .storeResultsTo(value);
        return value.get<std::string>();
    }
    catch (const sdbus::Error& e)
    {
        Logger(failureLevel, __FILE__, __LINE__, true, false, true, "", "", "",
               "")
            << "failed to make a d-bus call get " << property
            << " property fail, ERROR= " << e.what();
    }
    return {};
}

std::string GetDbusProperty(const std::string& interface,
                            const std::string& objectPath,
                            const std::string& property)
{
    return GetDbusPropertyLogged(level::ERR, interface, objectPath, property);
}
