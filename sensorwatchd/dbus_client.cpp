/*
 * Fetches one property of a D-Bus service with a blocking Get call, made through a short-lived
 * proxy on a connection that each calling thread creates once and reuses.
 */
#include "dbus_client.hpp"

#include <sdbus-c++/sdbus-c++.h>

namespace sensorwatchd
{

namespace
{
sdbus::IConnection& threadBus()
{
    // Created by a thread's first call and closed when that thread ends.
    thread_local std::unique_ptr<sdbus::IConnection> bus =
        sdbus::createSystemBusConnection();
    return *bus;
}
} // namespace

sdbus::Variant getProperty(const std::string& service, const std::string& path,
                           const std::string& interface,
                           const std::string& property)
{
    auto proxy = sdbus::createProxy(threadBus(), service, path);
    sdbus::Variant value;
    proxy->callMethod("Get")
        .onInterface("org.freedesktop.DBus.Properties")
        .withArguments(interface, property)
        .storeResultsTo(value);
    return value;
}

} // namespace sensorwatchd
