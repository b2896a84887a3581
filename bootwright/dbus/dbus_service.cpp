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
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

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

// The other threads' writes of the service's own properties, applied by the
// D-Bus thread between the requests it serves, in the order they were made.
// A writer waits until its value is applied, as a Set call would, but never
// for a method: a method holds the thread for as long as the eROT takes to
// answer, and a power step must not wait behind it.  Its value is applied
// as soon as the method has ended.
struct OwnWrite
{
    std::string path;
    std::string interface;
    std::string property;
    std::variant<std::string, bool> value;
};

struct OwnWrites
{
    std::mutex lock;
    std::condition_variable progressed;
    boost::asio::io_context* loop = nullptr; // set once every interface serves
    DbusObjectServer* server = nullptr;
    std::deque<OwnWrite> pending;
    uint64_t queued = 0;  // writes handed over so far
    uint64_t applied = 0; // of them, those applied
    bool methodRunning = false;
};

OwnWrites& ownWrites()
{
    static OwnWrites writes;
    return writes;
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

void logUnreachable(const std::string& interface, const std::string& property)
{
    CONSOLE_LINE(ERR) << "Set Dbus property - " << property
                      << " is unreachable in Dbus interface " << interface;
}

// On the D-Bus thread: everything handed over so far, oldest first.
void applyOwnWrites()
{
    OwnWrites& w = ownWrites();
    for (;;)
    {
        // Left in the queue until it is stored, so that a read in the
        // process sees either the queued value or the stored one.
        OwnWrite next;
        {
            std::lock_guard hold(w.lock);
            if (w.pending.empty())
            {
                return;
            }
            next = w.pending.front();
        }
        DbusInterface* target = w.server->find(next.path, next.interface);
        bool stored = false;
        try
        {
            stored = target != nullptr &&
                     std::visit(
                         [&](const auto& value) {
                             return store(*target, next.property, value);
                         },
                         next.value);
        }
        catch (const sdbus::Error&)
        {
            // The change signal could not be sent.
        }
        if (!stored)
        {
            logUnreachable(next.interface, next.property);
        }
        {
            std::lock_guard hold(w.lock);
            w.pending.pop_front();
            ++w.applied;
        }
        w.progressed.notify_all();
    }
}

// What the service serves for a string property, read in the process: the
// newest value handed over for it, else the stored one.  Unset when the
// service does not serve yet; the optional inside is unset when it has no
// such property.
std::optional<std::optional<std::string>> servedText(
    const std::string& path, const std::string& interface,
    const std::string& property)
{
    OwnWrites& w = ownWrites();
    std::lock_guard hold(w.lock);
    if (w.server == nullptr)
    {
        return std::nullopt;
    }
    for (auto it = w.pending.rbegin(); it != w.pending.rend(); ++it)
    {
        if (it->path == path && it->interface == interface &&
            it->property == property &&
            std::holds_alternative<std::string>(it->value))
        {
            return std::optional<std::string>(std::get<std::string>(it->value));
        }
    }
    const DbusInterface* target = w.server->find(path, interface);
    if (target == nullptr)
    {
        return std::optional<std::string>();
    }
    return target->text(property);
}

// On the D-Bus thread, around every method handler: what was handed over
// before the method is applied first, what arrives while it runs right after
// it, and no writer waits meanwhile.
void methodHold(bool running)
{
    OwnWrites& w = ownWrites();
    if (running)
    {
        applyOwnWrites();
    }
    {
        std::lock_guard hold(w.lock);
        w.methodRunning = running;
    }
    w.progressed.notify_all();
    if (!running)
    {
        applyOwnWrites();
    }
}

void serveOwnWrites(boost::asio::io_context& loop, DbusObjectServer& server)
{
    OwnWrites& w = ownWrites();
    std::lock_guard hold(w.lock);
    w.loop = &loop;
    w.server = &server;
}

// Calls whose work runs on the method worker, kept and answered on the
// D-Bus thread only (a message belongs to the thread of its connection).
struct SlowCalls
{
    std::map<uint64_t, sdbus::MethodCall> waiting; // D-Bus thread only
    uint64_t last = 0;                             // D-Bus thread only
    std::mutex lock;
    std::condition_variable queued;
    std::deque<std::pair<uint64_t, SlowMethodWork>> pending;
    bool working = false;
};

SlowCalls& slowCalls()
{
    // Never destroyed: its worker waits on it until the process ends.
    static SlowCalls& calls = *new SlowCalls;
    return calls;
}

// On the D-Bus thread: the reply to a call whose work has run.
void answer(uint64_t id, const std::function<void(sdbus::MethodReply&)>& fill,
            const std::optional<sdbus::Error>& error)
{
    SlowCalls& c = slowCalls();
    const auto found = c.waiting.find(id);
    if (found == c.waiting.end())
    {
        return;
    }
    sdbus::MethodCall call = std::move(found->second);
    c.waiting.erase(found);
    if (error)
    {
        call.createErrorReply(*error).send();
        return;
    }
    auto reply = call.createReply();
    fill(reply);
    reply.send();
}

void workOnSlowCalls(boost::asio::io_context& loop)
{
    SlowCalls& c = slowCalls();
    for (;;)
    {
        std::pair<uint64_t, SlowMethodWork> next;
        {
            std::unique_lock hold(c.lock);
            c.queued.wait(hold, [&c] { return !c.pending.empty(); });
            next = std::move(c.pending.front());
            c.pending.pop_front();
        }
        const uint64_t id = next.first;
        try
        {
            auto fill = next.second();
            boost::asio::post(loop, [id, fill = std::move(fill)] {
                answer(id, fill, std::nullopt);
            });
        }
        catch (const sdbus::Error& e)
        {
            boost::asio::post(loop,
                              [id, e] { answer(id, {}, std::optional(e)); });
        }
        catch (...)
        {
            // Ends the event loop as a failing handler on its thread would.
            boost::asio::post(loop, [failure = std::current_exception()] {
                std::rethrow_exception(failure);
            });
        }
    }
}

// How long a blocking Set call of this thread would wait for its reply.
std::chrono::microseconds setCallTimeout()
{
    try
    {
        return std::chrono::microseconds(ThreadBus().getMethodCallTimeout());
    }
    catch (const sdbus::Error&)
    {
        return std::chrono::seconds(25); // the bus library's default
    }
}

// Hands the write to the D-Bus thread and waits until it is applied, until a
// method holds the thread, or for as long as a Set call would wait for its
// reply; false when the service does not serve yet.
bool handOver(OwnWrite write, std::chrono::microseconds limit)
{
    OwnWrites& w = ownWrites();
    std::unique_lock hold(w.lock);
    if (w.loop == nullptr)
    {
        return false;
    }
    const uint64_t mine = ++w.queued;
    const bool first = w.pending.empty();
    w.pending.push_back(std::move(write));
    if (first)
    {
        boost::asio::post(*w.loop, applyOwnWrites);
    }
    w.progressed.wait_for(hold, limit, [&w, mine] {
        return w.applied >= mine || w.methodRunning;
    });
    return true;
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

void ReplyFromWorker(sdbus::MethodCall call, SlowMethodWork work)
{
    boost::asio::io_context* loop = nullptr;
    {
        OwnWrites& w = ownWrites();
        std::lock_guard hold(w.lock);
        loop = w.loop;
    }
    SlowCalls& c = slowCalls();
    const uint64_t id = ++c.last;
    c.waiting.emplace(id, std::move(call));
    {
        std::lock_guard hold(c.lock);
        c.pending.emplace_back(id, std::move(work));
        if (!c.working)
        {
            // For the life of the process, as the D-Bus thread.
            std::thread(workOnSlowCalls, std::ref(*loop)).detach();
            c.working = true;
        }
    }
    c.queued.notify_one();
}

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

    DbusObjectServer server(*bus, methodHold);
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

namespace
{

// Calls that only tell a peer what a power step did: one worker makes them,
// oldest first, so a peer that is slow or hung holds none of the steps, and
// the chassis keeps the last state it was told.
struct PeerCalls
{
    std::mutex lock;
    std::condition_variable queued;
    std::condition_variable done;
    std::deque<std::function<void()>> pending;
    bool working = false; // the worker has started
    bool calling = false; // it makes a call now
};

PeerCalls& peerCalls()
{
    // Never destroyed: its worker waits on it until the process ends.
    static PeerCalls& calls = *new PeerCalls;
    return calls;
}

void workOnPeerCalls()
{
    PeerCalls& p = peerCalls();
    for (;;)
    {
        std::function<void()> next;
        {
            std::unique_lock hold(p.lock);
            p.queued.wait(hold, [&p] { return !p.pending.empty(); });
            next = std::move(p.pending.front());
            p.pending.pop_front();
            p.calling = true;
        }
        next();
        {
            std::lock_guard hold(p.lock);
            p.calling = false;
        }
        p.done.notify_all();
    }
}

} // namespace

void TellPeer(std::function<void()> call)
{
    PeerCalls& p = peerCalls();
    {
        std::lock_guard hold(p.lock);
        p.pending.push_back(std::move(call));
        if (!p.working)
        {
            // For the life of the process, as the D-Bus thread.
            std::thread(workOnPeerCalls).detach();
            p.working = true;
        }
    }
    p.queued.notify_one();
}

bool WaitForPeerCalls(std::chrono::milliseconds limit)
{
    PeerCalls& p = peerCalls();
    std::unique_lock hold(p.lock);
    return p.done.wait_for(hold, limit,
                           [&p] { return p.pending.empty() && !p.calling; });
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
                TellPeer([value] { SetChassisCurrentPowerState(value); });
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
void setOwnProperty(const std::string& path, const std::string& interface,
                    const std::string& property, const T& value)
{
    if (refusedOnDispatchThread("SetDbusProperty"))
    {
        return;
    }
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
        // The D-Bus thread reports a value it cannot store.
        if (handOver({path, interface, property, value}, setCallTimeout()))
        {
            return;
        }
        // Before the service serves, only the bus can tell.
        proxyOn(bootwrightService, path)
            ->callMethod("Set")
            .onInterface(propertiesInterface)
            .withArguments(interface, property, variant);
        return;
    }
    catch (const sdbus::Error&)
    {}
    logUnreachable(interface, property);
}

} // namespace

void SetDbusProperty(const std::string& interface, const std::string& property,
                     const std::string& value)
{
    setOwnProperty(bootwrightPath, interface, property, value);
}

void SetDbusPropertyAt(const std::string& objectPath,
                       const std::string& interface,
                       const std::string& property, const std::string& value)
{
    setOwnProperty(objectPath, interface, property, value);
}

void SetDbusBoolProperty(const std::string& interface,
                         const std::string& property, bool value)
{
    setOwnProperty(bootwrightPath, interface, property, value);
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
    const auto served = servedText(objectPath, interface, property);
    if (served && *served)
    {
        return **served;
    }
    try
    {
        if (served)
        {
            throw sdbus::Error("org.freedesktop.DBus.Error.UnknownProperty",
                               "Unknown interface or property.");
        }
        // Before the service serves, only the bus can tell.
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
