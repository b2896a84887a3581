/*
 * Reads properties of other services with blocking calls on the calling thread's own system-bus
 * connection. Each read makes a short-lived proxy on threadBus(). Two functions hand back sdbus
 * variants, while visitAllProperties walks the GetAll reply in place through the sd-bus C API and
 * lets a visitor read or pass over each value. Failures leave as sdbus::Error, so callers catch
 * them.
 */
#include "bus_calls.hpp"

#include <systemd/sd-bus.h>

#include <memory>

namespace wellnessd
{

namespace
{

constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";

// sdbus-c++ keeps the message pointer to itself; a member pointer taken
// through a derived class reaches it.
struct MessageAccess : sdbus::Message
{
    static constexpr void* sdbus::Message::*raw = &MessageAccess::msg_;
};

// sd-bus returns a negative errno on failure and createError wants it positive, hence the sign
// change. Zero passes, since it also marks the end of an array.
void check(int result, const std::string& interface)
{
    if (result < 0)
    {
        throw sdbus::createError(-result, "Failed to read the properties of " +
                                              interface);
    }
}

} // namespace

sd_bus_message* rawMessage(sdbus::Message& message)
{
    return static_cast<sd_bus_message*>(message.*MessageAccess::raw);
}

sdbus::IConnection& threadBus()
{
    // If opening the connection throws, the variable stays uninitialised and the thread's next
    // call tries again.
    thread_local std::unique_ptr<sdbus::IConnection> bus =
        sdbus::createSystemBusConnection();
    return *bus;
}

sdbus::Variant getProperty(const std::string& service, const std::string& path,
                           const std::string& interface,
                           const std::string& name)
{
    auto proxy = sdbus::createProxy(threadBus(), service, path);
    sdbus::Variant value;
    proxy->callMethod("Get")
        .onInterface(propertiesInterface)
        .withArguments(interface, name)
        .storeResultsTo(value);
    return value;
}

std::map<std::string, sdbus::Variant> getAllProperties(
    const std::string& service, const std::string& path,
    const std::string& interface)
{
    auto proxy = sdbus::createProxy(threadBus(), service, path);
    std::map<std::string, sdbus::Variant> values;
    proxy->callMethod("GetAll")
        .onInterface(propertiesInterface)
        .withArguments(interface)
        .storeResultsTo(values);
    return values;
}

void visitAllProperties(const std::string& service, const std::string& path,
                        const std::string& interface,
                        const PropertyVisitor& visit)
{
    auto proxy = sdbus::createProxy(threadBus(), service, path);
    auto call = proxy->createMethodCall(propertiesInterface, "GetAll");
    call << interface;
    auto reply = proxy->callMethod(call);
    // m and reply share one read position, so a read through either moves both.
    sd_bus_message* m = rawMessage(reply);
    check(sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}"),
          interface);
    int entry = 0;
    // Positive for an entry, 0 at the array's end, negative on an error, which the check after the
    // loop turns into a throw.
    while ((entry = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY,
                                                   "sv")) > 0)
    {
        const char* name = nullptr;
        check(sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &name),
              interface);
        // A visitor that returns true must have read the whole variant: leaving the entry with
        // unread contents fails.
        if (!visit(name, reply))
        {
            check(sd_bus_message_skip(m, "v"), interface);
        }
        check(sd_bus_message_exit_container(m), interface);
    }
    check(entry, interface);
    check(sd_bus_message_exit_container(m), interface);
}

} // namespace wellnessd
