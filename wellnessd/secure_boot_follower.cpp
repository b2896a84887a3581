/*
 * Keeps two cached values in step with the Status property that bootwright publishes: an integer
 * in keptStatus and the override secureBootHealth in the shared state. The start-up read and the
 * later PropertiesChanged signals both end in keep(), which stores the two and wakes the eROT
 * watch when the status turns to success. Readers call GetSecureBootStatus(), which loads an
 * atomic and makes no bus call.
 */
#include "secure_boot_follower.hpp"

#include "bus_calls.hpp"
#include "console_log.hpp"
#include "erot_watch.hpp"
#include "parsing.hpp"
#include "state.hpp"

#include <atomic>
#include <iostream>
#include <map>

namespace wellnessd
{

namespace
{

constexpr const char* secureBootInterface =
    "xyz.openbmc_project.Bootwright.SecureBoot_Status";

// The status as published now, nothing when it cannot be read as a string.
std::optional<std::string> readStatus(bool& errorReply)
{
    // The call and the conversion have separate try blocks because they mean different things to
    // the caller: a failed call sets errorReply, while a Status of another type returns nothing
    // with the flag still false, which leaves keptStatus at -1.
    sdbus::Variant value;
    errorReply = false;
    try
    {
        value = getProperty(bootwrightService, bootwrightPath,
                            secureBootInterface, "Status");
    }
    catch (const sdbus::Error&)
    {
        errorReply = true;
        return std::nullopt;
    }
    try
    {
        return value.get<std::string>();
    }
    catch (const sdbus::Error&)
    {
        return std::nullopt;
    }
}

// The status as the start-up's read and bootwright's signals told it, for
// the certificate getters, which must not wait on bootwright: -1 until told.
std::atomic<int> keptStatus{-1};

void keep(const std::string& status)
{
    const int known = secureBootStatusFromText(status);
    // exchange() hands back the earlier value in the same step, so the watch is woken on the
    // change to 1 and not on a repeat: 0 then 1 wakes it, 1 then 1 does not.
    const int before = keptStatus.exchange(known);
    state().secureBootHealth = secureBootHealthFor(status);
    if (known == 1 && before != 1)
    {
        WakeErotWatch(); // the chain, without waiting for the next round
    }
}

} // namespace

sdbus::Slot StartSecureBootStatusMatch(sdbus::IConnection& bus)
{
    sdbus::Slot match;
    try
    {
        // The match goes in before the read below; a change published between the two would be
        // lost the other way round.
        match = bus.addMatch(
            "type='signal',sender='xyz.openbmc_project.Bootwright',interface='"
            "org.freedesktop.DBus.Properties',member='PropertiesChanged',path='"
            "/xyz/openbmc_project/Bootwright',arg0='xyz.openbmc_project."
            "Bootwright.SecureBoot_Status'",
            OnSecureBootStatusChanged);
    }
    catch (const sdbus::Error& e)
    {
        std::cerr << "Cannot start the power status monitor. ERROR = "
                  << e.what() << std::endl;
    }
    // A recovery published before this start must still be seen.
    bool errorReply = false;
    if (const auto status = readStatus(errorReply))
    {
        keep(*status);
    }
    else if (errorReply)
    {
        // An error reply stores 0 directly instead of going through keep(), so secureBootHealth
        // stays untouched.
        keptStatus.store(0);
    }
    return match;
}

void OnSecureBootStatusChanged(sdbus::Message& message)
{
    std::string interface;
    std::map<std::string, sdbus::Variant> changed;
    try
    {
        message >> interface >> changed;
    }
    catch (const sdbus::Error& e)
    {
        WELLNESS_LOG(4) << "Unreadable PropertiesChanged from "
                        << message.getSender() << " on " << message.getPath()
                        << ": " << e.what();
        return;
    }
    const auto it = changed.find("Status");
    if (it == changed.end() || interface != secureBootInterface)
    {
        return;
    }
    // Checked before the get() at the end, which throws on another type.
    if (!it->second.containsValueOfType<std::string>())
    {
        WELLNESS_LOG(4) << "Secure boot Status of type "
                        << it->second.peekValueType() << " on object "
                        << message.getPath() << " in service "
                        << message.getSender() << " ignored";
        return;
    }
    WELLNESS_LOG(6) << "Property Status changed on interface "
                    << secureBootInterface << " on object " << message.getPath()
                    << " in service " << bootwrightService;
    keep(it->second.get<std::string>());
}

int GetSecureBootStatus()
{
    return keptStatus.load();
}

} // namespace wellnessd
