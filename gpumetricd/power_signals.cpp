// The two change subscriptions on the serving connection; their callbacks
// run on the main loop.

#include "log.hpp"
#include "power_state.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <map>
#include <memory>

namespace gpumetricd
{

namespace
{

// Each match lasts as long as its slot, so the slots are kept here beyond the functions that
// install them.
std::unique_ptr<sdbus::Slot> basePowerMatch;
std::unique_ptr<sdbus::Slot> oamBootMatch;

// A malformed signal is not provided for: it is logged and dropped, so that
// nothing leaves the main loop.
void logMalformedPower(const std::exception& e)
{
    GM_LOG(3) << "Ignored a malformed power status signal: " << e.what();
}

void logMalformedBoot(const std::exception& e)
{
    GM_LOG(3) << "Ignored a malformed oam boot status signal: " << e.what();
}

// The interface and changed properties of a PropertiesChanged body; a body
// that cannot be read is logged and gives false.
bool readChanges(sdbus::Message& message, std::string& interface,
                 ChangedProperties& changed,
                 void (*logMalformed)(const std::exception&))
{
    try
    {
        // The extraction order is that of the signal's body: the interface name, then the changed
        // properties. The list of invalidated names that follows is left unread. A body of another
        // shape makes sdbus-c++ throw.
        message >> interface >> changed;
        return true;
    }
    catch (const std::exception& e)
    {
        logMalformed(e);
        return false;
    }
}

} // namespace

void decodeBasePowerChange(const std::string& interface,
                           const ChangedProperties& changed,
                           const std::string& path)
{
    try
    {
        // A signal about other properties of the interface is normal and is passed over without a
        // line.
        const auto entry = changed.find("BasePowerStatus");
        if (entry == changed.end())
        {
            return;
        }
        // Throws when the variant holds no string; the catch below then logs it, and
        // basePowerState keeps its value.
        const auto value = entry->second.get<std::string>();
        GM_LOG(6) << "Property BasePowerStatus changed on interface "
                  << interface << " on object " << path << " in service "
                  << bootwrightService;
        // A string other than the two exact words, such as "on" in lower case, has been logged
        // above but changes nothing.
        if (const auto state = basePowerFromSignal(interface, value))
        {
            basePowerState.store(*state);
        }
    }
    catch (const std::exception& e)
    {
        logMalformedPower(e);
    }
}

void decodeOamBootChange(const std::string& interface,
                         const ChangedProperties& changed,
                         const std::string& path, const std::string& sender)
{
    try
    {
        const auto entry = changed.find("isOamBooted");
        if (entry == changed.end())
        {
            return;
        }
        const bool booted = entry->second.get<bool>();
        GM_LOG(6) << "Property isOamBooted changed on interface "
                  << interface << " on object " << path << " in service "
                  << sender;
        // The match rule names no path, so the object is told apart here: a path ending in OAM_3
        // under the boot objects selects entry 3, and one that gives no OAM is logged but not
        // applied.
        if (const auto oam = oamFromBootPath(path))
        {
            // The array holds the opposite of the property: true is stored as 0, false as 1, just
            // as queryOamBootStatus does.
            oamNotBooted[*oam].store(booted ? 0 : 1);
        }
    }
    catch (const std::exception& e)
    {
        logMalformedBoot(e);
    }
}

void handleBasePowerChange(sdbus::Message& message)
{
    std::string interface;
    ChangedProperties changed;
    if (readChanges(message, interface, changed, logMalformedPower))
    {
        decodeBasePowerChange(interface, changed, message.getPath());
    }
}

void handleOamBootChange(sdbus::Message& message)
{
    std::string interface;
    ChangedProperties changed;
    if (readChanges(message, interface, changed, logMalformedBoot))
    {
        decodeOamBootChange(interface, changed, message.getPath(),
                            message.getSender());
    }
}

void watchBasePowerStatus(sdbus::IConnection& bus)
{
    GM_LOG(6) << "Start the power status monitor.";
    // A failure ends here with a log line. The caller is not told, the slot stays empty, and
    // basePowerState then gets no updates from signals.
    try
    {
        auto slot = bus.addMatch(basePowerMatchRule(), handleBasePowerChange);
        basePowerMatch = std::make_unique<sdbus::Slot>(std::move(slot));
    }
    catch (const std::exception& e)
    {
        GM_LOG(3) << "Cannot start the power status monitor. ERROR = "
                  << e.what();
    }
}

void watchOamBootStatus(sdbus::IConnection& bus)
{
    try
    {
        auto slot = bus.addMatch(oamBootMatchRule(), handleOamBootChange);
        oamBootMatch = std::make_unique<sdbus::Slot>(std::move(slot));
    }
    catch (const std::exception& e)
    {
        GM_LOG(3) << "Cannot start the oam boot status monitor. ERROR = "
                  << e.what();
    }
}

void releaseWatches()
{
    // Resetting an empty pointer does nothing, so this may run after a watch failed to start, or
    // twice.
    oamBootMatch.reset();
    basePowerMatch.reset();
}

} // namespace gpumetricd
