/*
 * Serves two sets of bool properties on D-Bus, each from a thread that connects to the bus,
 * creates its objects and then stays in its own io_context loop. The values have no lock, so other
 * threads change them by posting work to that loop. Telemetry calls first test telemetryServiceUp,
 * because their work uses globals that the service thread creates. Boot status calls need no such
 * flag: their work waits in the queue until the loop runs, which is after the objects exist.
 */
#include "status_services.hpp"

#include "asio_bus.hpp"
#include "logging.hpp"
#include "reading_store.hpp"
#include "time.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <map>
#include <string>

namespace sensorwatchd
{

namespace
{

#define SW_LOG(level)                                                          \
    Logger(level, __FILE__, __LINE__, true, false, true, "", "", "", "")

constexpr const char* telemetryService =
    "xyz.openbmc_project.Telemetry_Service";
constexpr const char* telemetryPath = "/xyz/openbmc_project/Telemetry_Service";
constexpr const char* telemetryInterface =
    "xyz.openbmc_project.Telemetry_Service.Status";
constexpr const char* oamBootService = "xyz.openbmc_project.Status.OamBoot";
constexpr const char* oamBootInterface = "xyz.openbmc_project.OamBoot.Status";
constexpr auto telemetryFallback = std::chrono::seconds(180);

boost::asio::io_context ioCtx_Telemetry;
// Being global, this context accepts posts before the service thread has started; they are run
// once its loop begins.
boost::asio::io_context ioCtx_OamBoot;
std::atomic<bool> telemetryServiceUp{false};

// Refuses a property write from anyone but root, as the bus policy says.
void requireRootSender(sdbus::IObject& object)
{
    // The start value is the largest uid, not 0, so a missing message or unreadable credentials
    // end in a refusal.
    uid_t uid = static_cast<uid_t>(-1);
    try
    {
        if (const sdbus::Message* call = object.getCurrentlyProcessedMessage())
        {
            uid = call->getCredsEuid();
        }
    }
    catch (const sdbus::Error&)
    {}
    if (uid != 0)
    {
        // sdbus-c++ sends the thrown error back to the client as the reply to its Set call.
        throw sdbus::Error("org.freedesktop.DBus.Error.AccessDenied",
                           "Only root may set this property");
    }
}

// One bool property on one object, living on its service's thread.
class BoolProperty
{
  public:
    // The getter and setter capture this, so the object must stay at one address; its owners hold
    // it by unique_ptr.
    BoolProperty(sdbus::IConnection& bus, const std::string& path,
                 std::string interface, std::string name) :
        object_(sdbus::createObject(bus, path)),
        interface_(std::move(interface)), name_(std::move(name))
    {
        object_->registerProperty(name_)
            .onInterface(interface_)
            .withGetter([this] { return value_; })
            .withSetter([this](const bool& v) {
                // The check throws before update is reached, so a refused write neither changes
                // the value nor sends a signal.
                requireRootSender(*object_);
                update(v);
            });
        object_->finishRegistration();
        // Announced at once through the service's object manager, so that
        // clients see the objects appear one by one.
        object_->emitInterfacesAddedSignal({interface_});
    }

    // A changed value is stored and announced.
    void update(bool value)
    {
        // Since value_ starts as false, publishing false first sends no signal; only a real change
        // does.
        if (value == value_)
        {
            return;
        }
        // The value is stored first because the signal gets its content through the getter; in the
        // other order it would announce the old value.
        value_ = value;
        object_->emitPropertiesChangedSignal(interface_, {name_});
    }

  private:
    std::unique_ptr<sdbus::IObject> object_;
    std::string interface_;
    std::string name_;
    bool value_ = false;
};

std::unique_ptr<BoolProperty> telemetryProperty;
std::unique_ptr<common::AsioBus> telemetryDriver;
std::unique_ptr<boost::asio::steady_timer> telemetryReadyTimer;

std::map<std::string, std::unique_ptr<BoolProperty>> oamBootInterfaces;
std::unique_ptr<common::AsioBus> oamBootDriver;

} // namespace

void CreateTelemetryStatusDbusInterface()
{
    // A bus error ends this thread, not the process.
    try
    {
        auto bus = sdbus::createSystemBusConnection();
        bus->requestName(telemetryService);
        auto root = sdbus::createObject(*bus, "/");
        // BoolProperty announces itself through this object manager, so the root object has to be
        // registered before any property object is created.
        root->addObjectManager();
        root->finishRegistration();
        try
        {
            telemetryProperty = std::make_unique<BoolProperty>(
                *bus, telemetryPath, telemetryInterface, "TelemetryReady");
        }
        catch (const sdbus::Error&)
        {
            SW_LOG(3) << "Failed to register property: "
                      << "TelemetryReady";
            // Leaving here keeps telemetryServiceUp false, so publishTelemetryReady goes on
            // returning false and the timer calls do nothing.
            return;
        }
        telemetryReadyTimer =
            std::make_unique<boost::asio::steady_timer>(ioCtx_Telemetry);
        telemetryDriver =
            std::make_unique<common::AsioBus>(ioCtx_Telemetry, *bus);
        // Set only after the property, the timer and the driver exist, because work posted by
        // other threads uses them without a null check.
        telemetryServiceUp = true;
        // The guard keeps run() from returning whenever there is no work pending.
        auto guard = boost::asio::make_work_guard(ioCtx_Telemetry);
        ioCtx_Telemetry.run();
    }
    catch (const std::exception& e)
    {
        SW_LOG(3) << "CreateTelemetryStatusDbusInterface failed: " << e.what();
    }
}

bool publishTelemetryReady(bool value)
{
    if (!telemetryServiceUp)
    {
        return false;
    }
    boost::asio::post(ioCtx_Telemetry, [value] {
        telemetryProperty->update(value);
        telemetryDriver->kick();
    });
    // True means that the change is queued, not that clients can already see it.
    return true;
}

void armTelemetryReadyTimer(std::function<void(bool expired)> handler)
{
    if (!telemetryServiceUp)
    {
        return;
    }
    boost::asio::post(ioCtx_Telemetry, [handler = std::move(handler)] {
        // Arming again replaces the earlier wait, whose callback then ends with operation_aborted,
        // so a second call does not leave two timers running.
        telemetryReadyTimer->cancel();
        telemetryReadyTimer->expires_after(common::time::toReal(
            std::chrono::duration_cast<std::chrono::nanoseconds>(
                telemetryFallback)));
        telemetryReadyTimer->async_wait(
            [handler](const boost::system::error_code& ec) {
                // A cancelled wait still gets its callback; returning here keeps the handler from
                // being called for it.
                if (ec == boost::asio::error::operation_aborted)
                {
                    SW_LOG(6) << "TelemetryReady timer was cancelled.";
                    return;
                }
                if (ec)
                {
                    SW_LOG(3) << "TelemetryReady timer error: " << ec.message();
                    return;
                }
                SW_LOG(6) << "TelemetryReady timer expired.";
                // The handler is called only on expiry, so its argument is always true; after a
                // cancel or an error it hears nothing.
                handler(true);
            });
    });
}

void cancelTelemetryReadyTimer()
{
    if (!telemetryServiceUp)
    {
        return;
    }
    // The timer is touched only on its own loop, so the cancel is posted too; it runs after an arm
    // that the same thread posted before it.
    boost::asio::post(ioCtx_Telemetry, [] { telemetryReadyTimer->cancel(); });
}

// Blocks in the loop for as long as the service runs. Every path returns 0, so the result does not
// tell success from failure; the log does.
int CreateOamBootStatusDbusInterface()
{
    try
    {
        auto bus = sdbus::createSystemBusConnection();
        bus->requestName(oamBootService);
        auto root = sdbus::createObject(*bus, "/");
        root->addObjectManager();
        root->finishRegistration();
        // Created on this thread before its loop runs; writers reach them
        // only through posts to the loop, so the map needs no lock.
        for (unsigned n = 0; n < oamCount; ++n)
        {
            const std::string key = "OAM_" + std::to_string(n);
            const std::string path = "/xyz/openbmc_project/OamBoot/" + key;
            try
            {
                // Each construction sends its InterfacesAdded signal at once, so clients see OAM_0
                // to OAM_7 in that order.
                oamBootInterfaces[key] = std::make_unique<BoolProperty>(
                    *bus, path, oamBootInterface, "isOamBooted");
            }
            catch (const sdbus::Error&)
            {
                SW_LOG(3) << "Dbus interface " << oamBootInterface
                          << " register property " << path << " failed.";
                return 0;
            }
        }
        SW_LOG(6) << "CreateOamBootStatusDbusInterface,DbusInterfaceCreated:"
                  << 1;
        // Created before the loop runs, because publishOamBooted's queued work uses it as soon as
        // run() starts.
        oamBootDriver = std::make_unique<common::AsioBus>(ioCtx_OamBoot, *bus);
        auto guard = boost::asio::make_work_guard(ioCtx_OamBoot);
        ioCtx_OamBoot.run();
        SW_LOG(3) << "After ioCtx_OamBoot.run()";
    }
    catch (const std::exception& e)
    {
        SW_LOG(3) << "CreateOamBootStatusDbusInterface failed: " << e.what();
    }
    catch (...)
    {
        SW_LOG(3) << "CreateOamBootStatusDbusInterface failed: Unknown "
                     "exception";
    }
    return 0;
}

void publishOamBooted(unsigned oam, bool value)
{
    boost::asio::post(ioCtx_OamBoot, [oam, value] {
        // The key must be built just as at creation: 3 gives "OAM_3", while 8 or more finds no
        // entry and the update is dropped.
        auto it = oamBootInterfaces.find("OAM_" + std::to_string(oam));
        if (it == oamBootInterfaces.end())
        {
            return;
        }
        it->second->update(value);
        oamBootDriver->kick();
    });
}

} // namespace sensorwatchd
