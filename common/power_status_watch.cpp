#include "power_status_watch.hpp"

#include "time.hpp"

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace common
{

namespace
{

constexpr const char* bootwrightService = "xyz.openbmc_project.Bootwright";
constexpr const char* bootwrightPath = "/xyz/openbmc_project/Bootwright";
constexpr const char* powerStatusInterface =
    "xyz.openbmc_project.Bootwright.Power_Status";
constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";

// A Get that failed while bootwright owns its name (a time-out, a busy
// service), or that gave neither "On" nor "Off", is asked again after this
// real pause; signals meanwhile still count.  A bootwright that has no
// owner yet is asked when it appears.
constexpr uint64_t retryMicroseconds = 1'000'000;

struct Kept
{
    const char* property;
    std::atomic<PowerState> state{PowerState::Unknown};
    // Its first read has had a reply (a value or an error), or a signal
    // told the value.
    std::atomic<bool> answered{false};
};

struct WatchState
{
    Kept standby{"StandbyPowerStatus"};
    Kept base{"BasePowerStatus"};
    std::atomic<uint64_t> changes{0};
    std::mutex listenersLock;
    std::vector<std::function<void()>> listeners;
    sd_event* event = nullptr; // the watch thread's, while it runs
};

WatchState& watchState()
{
    // Never destroyed: the watch's thread runs until the process ends.
    static WatchState* state = new WatchState;
    return *state;
}

void store(Kept& kept, PowerState value)
{
    WatchState& w = watchState();
    const PowerState before = kept.state.exchange(value);
    // After the value: a reader that sees the answer sees the value.
    kept.answered.store(true);
    if (before == value)
    {
        return;
    }
    w.changes.fetch_add(1);
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard hold(w.listenersLock);
        listeners = w.listeners;
    }
    for (const auto& listener : listeners)
    {
        listener();
    }
}

Kept* keptNamed(const char* property)
{
    WatchState& w = watchState();
    for (Kept* kept : {&w.standby, &w.base})
    {
        if (std::strcmp(kept->property, property) == 0)
        {
            return kept;
        }
    }
    return nullptr;
}

// A string in a variant, or null for a variant of any other type (skipped).
const char* readStringVariant(sd_bus_message* m)
{
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m, nullptr, &contents) < 0 ||
        contents == nullptr || std::strcmp(contents, "s") != 0)
    {
        sd_bus_message_skip(m, "v");
        return nullptr;
    }
    const char* text = nullptr;
    if (sd_bus_message_read(m, "v", "s", &text) < 0)
    {
        return nullptr;
    }
    return text;
}

int onPropertiesChanged(sd_bus_message* m, void*, sd_bus_error*)
{
    const char* interface = nullptr;
    if (sd_bus_message_read(m, "s", &interface) < 0 ||
        std::strcmp(interface, powerStatusInterface) != 0 ||
        sd_bus_message_enter_container(m, 'a', "{sv}") < 0)
    {
        return 0;
    }
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0)
    {
        const char* property = nullptr;
        if (sd_bus_message_read(m, "s", &property) < 0)
        {
            return 0;
        }
        const char* text = readStringVariant(m);
        if (Kept* kept = keptNamed(property); kept != nullptr && text)
        {
            store(*kept, powerStateFromText(text));
        }
        sd_bus_message_exit_container(m);
    }
    return 0;
}

void askFor(sd_bus* bus, Kept& kept);

struct Pending
{
    sd_bus* bus;
    Kept* kept;
};

int retryPending(sd_event_source* source, uint64_t, void* userdata)
{
    auto* pending = static_cast<Pending*>(userdata);
    askFor(pending->bus, *pending->kept);
    delete pending;
    sd_event_source_unref(source);
    return 0;
}

int onGetReply(sd_bus_message* reply, void* userdata, sd_bus_error*)
{
    auto* kept = static_cast<Kept*>(userdata);
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    if (error == nullptr)
    {
        const PowerState state = powerStateFromText(readStringVariant(reply));
        store(*kept, state);
        // A value that names no state yet is asked for again, as a failed
        // read is: a change to a state may come without a signal.
        if (state != PowerState::Unknown)
        {
            return 0;
        }
    }
    else
    {
        kept->answered.store(true);
        // No owner: the name's next owner is asked when it appears.
        if (sd_bus_error_has_name(error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
            sd_bus_error_has_name(error, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
        {
            return 0;
        }
    }
    sd_bus* bus = sd_bus_message_get_bus(reply);
    WatchState& w = watchState();
    auto* pending = new Pending{bus, kept};
    if (sd_event_add_time_relative(w.event, nullptr, CLOCK_MONOTONIC,
                                   retryMicroseconds, 0, retryPending,
                                   pending) < 0)
    {
        delete pending;
    }
    return 0;
}

void askFor(sd_bus* bus, Kept& kept)
{
    sd_bus_call_method_async(bus, nullptr, bootwrightService, bootwrightPath,
                             propertiesInterface, "Get", onGetReply, &kept,
                             "ss", powerStatusInterface, kept.property);
}

void askForBoth(sd_bus* bus)
{
    WatchState& w = watchState();
    askFor(bus, w.standby);
    askFor(bus, w.base);
}

int onNameOwnerChanged(sd_bus_message* m, void*, sd_bus_error*)
{
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) >= 0 &&
        newOwner != nullptr && newOwner[0] != '\0')
    {
        askForBoth(sd_bus_message_get_bus(m));
    }
    return 0;
}

std::string propertiesRule()
{
    return std::string("type='signal',sender='") + bootwrightService +
           "',path='" + bootwrightPath + "',interface='" + propertiesInterface +
           "',member='PropertiesChanged',arg0='" + powerStatusInterface + "'";
}

std::string ownerRule()
{
    return std::string("type='signal',sender='org.freedesktop.DBus',"
                       "path='/org/freedesktop/DBus',"
                       "interface='org.freedesktop.DBus',"
                       "member='NameOwnerChanged',arg0='") +
           bootwrightService + "'";
}

// One connection's life: the matches, then the first reads (sent after the
// matches on the same connection, so no change falls between them), then
// its events until the bus goes away.
void followOnce()
{
    WatchState& w = watchState();
    sd_bus* bus = nullptr;
    sd_event* event = nullptr;
    if (sd_event_new(&event) < 0)
    {
        return;
    }
    if (sd_bus_open_system(&bus) >= 0 &&
        sd_bus_attach_event(bus, event, SD_EVENT_PRIORITY_NORMAL) >= 0 &&
        sd_bus_set_exit_on_disconnect(bus, 1) >= 0 &&
        sd_bus_add_match_async(bus, nullptr, propertiesRule().c_str(),
                               onPropertiesChanged, nullptr, nullptr) >= 0 &&
        sd_bus_add_match_async(bus, nullptr, ownerRule().c_str(),
                               onNameOwnerChanged, nullptr, nullptr) >= 0)
    {
        w.event = event;
        askForBoth(bus);
        sd_event_loop(event);
        w.event = nullptr;
    }
    sd_bus_flush_close_unref(bus);
    sd_event_unref(event);
}

void follow()
{
    for (;;)
    {
        followOnce();
        // No bus yet, or the bus went away: try again shortly.
        common::time::sleepFor(std::chrono::seconds(1));
    }
}

} // namespace

PowerState powerStateFromText(const char* text)
{
    if (text == nullptr)
    {
        return PowerState::Unknown;
    }
    if (std::strcmp(text, "On") == 0)
    {
        return PowerState::On;
    }
    return std::strcmp(text, "Off") == 0 ? PowerState::Off
                                         : PowerState::Unknown;
}

PowerStatusWatch::PowerStatusWatch()
{
    watchState();
    std::thread(follow).detach();
}

PowerStatusWatch& PowerStatusWatch::instance()
{
    // Never destroyed, as the thread that fills it.
    static PowerStatusWatch* watch = new PowerStatusWatch;
    return *watch;
}

PowerState PowerStatusWatch::base() const
{
    return watchState().base.state.load();
}

PowerState PowerStatusWatch::standby() const
{
    return watchState().standby.state.load();
}

bool PowerStatusWatch::firstReadsDone() const
{
    WatchState& w = watchState();
    return w.standby.answered.load() && w.base.answered.load();
}

uint64_t PowerStatusWatch::changes() const
{
    return watchState().changes.load();
}

void PowerStatusWatch::onChange(std::function<void()> listener)
{
    WatchState& w = watchState();
    std::lock_guard hold(w.listenersLock);
    w.listeners.push_back(std::move(listener));
}

} // namespace common
