// Entries handed to the platform's logging and IPMI SEL services over the
// library's own system-bus connection.

#include "zalvolib_internal.hpp"

#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>

namespace zalvolib
{
namespace
{

// Builds D-Bus method calls with sd-bus, sends them over one shared system-bus connection and
// waits for the reply. Each public function fetches the connection, has a builder fill in the
// message, and passes it to callAndWait. Failed steps on the way throw CallFailure, which the
// public functions catch and turn into a line on standard error and the result 3. Connection and
// messages are held in unique_ptrs, so an exception halfway through still releases them.
struct BusRelease
{
    void operator()(sd_bus* bus) const
    {
        sd_bus_flush_close_unref(bus);
    }
};
using BusPtr = std::unique_ptr<sd_bus, BusRelease>;

BusPtr openSystemBus()
{
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0)
    {
        return nullptr;
    }
    // Ownership is taken before the next check, so that its early return also closes the
    // connection.
    BusPtr owned(bus);
    // Waits for the bus's Hello reply: the connection is usable afterwards.
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(bus, &unique) < 0)
    {
        return nullptr;
    }
    return owned;
}

struct MessageUnref
{
    void operator()(sd_bus_message* m) const
    {
        sd_bus_message_unref(m);
    }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// A failed step of building or sending a call, with the D-Bus error's text.
struct CallFailure
{
    // Not derived from std::exception, so a handler for that type would miss it; callers must
    // catch CallFailure itself.
    std::string text;
};

// Prefers the name and message of the D-Bus error, as "name: message"; without one it falls back
// to the errno text. sd-bus reports failures as negative errno values, hence the -r.
std::string errorText(const sd_bus_error& error, int r)
{
    if (sd_bus_error_is_set(&error))
    {
        return std::string(error.name) + ": " +
               (error.message != nullptr ? error.message : "");
    }
    return std::strerror(-r);
}

// Lets the builders chain sd-bus calls without testing each result: a negative one is thrown with
// the step's name in front, zero and above pass.
void check(int r, const char* step)
{
    if (r < 0)
    {
        throw CallFailure{std::string(step) + ": " + std::strerror(-r)};
    }
}

MessagePtr newCall(sd_bus* bus, const char* destination, const char* path,
                   const char* interface, const char* member)
{
    // getBus() may hand out nullptr; stopping here turns that into an ordinary CallFailure before
    // sd-bus sees the pointer.
    if (bus == nullptr)
    {
        throw CallFailure{"no system bus connection"};
    }
    sd_bus_message* m = nullptr;
    check(sd_bus_message_new_method_call(bus, &m, destination, path, interface,
                                         member),
          "sd_bus_message_new_method_call");
    return MessagePtr(m);
}

// 0 success, 2 error reply; throws CallFailure when the call fails.
int callAndWait(sd_bus* bus, sd_bus_message* call)
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // The 0 selects sd-bus's default timeout, so the calling thread blocks until a reply arrives
    // or that time is over.
    const int r = sd_bus_call(bus, call, 0, &error, &reply);
    MessagePtr owned(reply);
    if (r < 0)
    {
        // The text is copied out first, because sd_bus_error_free releases the strings that the
        // error points to.
        std::string text = "sd_bus_call: " + errorText(error, r);
        sd_bus_error_free(&error);
        throw CallFailure{text};
    }
    return sd_bus_message_is_method_error(reply, nullptr) ? 2 : 0;
}

MessagePtr createCall(sd_bus* bus, const std::string& message,
                      const std::string& messageId, const std::string& args,
                      const std::string& originOfCondition,
                      const std::string& filePath)
{
    auto m = newCall(bus, "xyz.openbmc_project.Logging",
                     "/xyz/openbmc_project/logging",
                     "xyz.openbmc_project.Logging.Create", "Create");
    // The order and types of the appends form the call's signature, here "ssa{ss}". The severity
    // is fixed at Error, as the public function takes no level.
    check(
        sd_bus_message_append(m.get(), "ss", message.c_str(),
                              "xyz.openbmc_project.Logging.Entry.Level.Error"),
        "sd_bus_message_append");
    const std::string id = completeMessageId(messageId);
    // The 4 is the number of key and value pairs that follow. sd-bus reads the variable arguments
    // by that count, so adding or removing a pair means changing it too.
    check(sd_bus_message_append(
              m.get(), "a{ss}", 4, "REDFISH_NV_MESSAGE_ID", id.c_str(),
              "REDFISH_MESSAGE_ARGS", args.c_str(), "REDFISH_ORIGIN_CONDITION",
              originOfCondition.c_str(), "REDFISH_FILEPATH", filePath.c_str()),
          "sd_bus_message_append");
    return m;
}

MessagePtr selAddCall(sd_bus* bus)
{
    auto m = newCall(bus, "xyz.openbmc_project.Logging.IPMI",
                     "/xyz/openbmc_project/Logging/IPMI",
                     "xyz.openbmc_project.Logging.IPMI", "IpmiSelAdd");
    static constexpr uint8_t eventData[] = {0x00, 0x01, 0x00};
    check(sd_bus_message_append(m.get(), "ss",
                                "[phsophor-sel-logger] Add SEL Entry",
                                "/xyz/openbmc_project/test"),
          "sd_bus_message_append");
    // The length is in bytes, which for elements of type 'y' is also their count. Together with
    // the appends around it the signature becomes "ssaybq".
    check(
        sd_bus_message_append_array(m.get(), 'y', eventData, sizeof(eventData)),
        "sd_bus_message_append_array");
    check(sd_bus_message_append(m.get(), "bq", 1, uint16_t{0x0021}),
          "sd_bus_message_append");
    return m;
}

} // namespace
} // namespace zalvolib

sd_bus* DBusHandler::getBus()
{
    // Made once, even when several threads arrive together; released at
    // exit.
    static const zalvolib::BusPtr bus = zalvolib::openSystemBus();
    return bus.get();
}

int ZALVOLIB_AddNVLogEntryByLoggingDbus(const std::string& message,
                                        const std::string& messageId,
                                        const std::string& args,
                                        const std::string& originOfCondition,
                                        const std::string& filePath)
{
    sd_bus* bus = DBusHandler::getBus();
    // Only the message and its id are required; empty args, origin and file path are sent as empty
    // strings.
    if (message.empty() || messageId.empty())
    {
        zalvolib::complain("Add NVLog fail. Too few parameters.");
        return 1;
    }
    try
    {
        auto call = zalvolib::createCall(bus, message, messageId, args,
                                         originOfCondition, filePath);
        return zalvolib::callAndWait(bus, call.get());
    }
    catch (const zalvolib::CallFailure& failure)
    {
        zalvolib::complain("failed to make a d-bus call add log fail. ERROR= " +
                           failure.text);
        return 3;
    }
}

int ZALVOLIB_AddLogEntryBySELDbus()
{
    sd_bus* bus = DBusHandler::getBus();
    try
    {
        auto call = zalvolib::selAddCall(bus);
        return zalvolib::callAndWait(bus, call.get());
    }
    catch (const zalvolib::CallFailure& failure)
    {
        zalvolib::complain(
            "failed to make a d-bus call sel-logger add log fail. ERROR= " +
            failure.text);
        return 3;
    }
}
