#include "bus_calls.hpp"

#include <memory>

namespace wellnessd
{

namespace
{

constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";

} // namespace

sdbus::IConnection& threadBus()
{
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

} // namespace wellnessd
