/*
 * Gets and sets D-Bus properties through the standard Properties interface, over one shared
 * system-bus connection. Each call builds a short-lived proxy for the object it addresses.
 * Exceptions from the bus are caught here: setters log them and return nothing, while getters fall
 * back to "" or false, so callers cannot tell a failed read from a property that really holds that
 * value.
 */
#include "dbus_client.hpp"

#include "log.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <memory>

namespace rf
{

namespace
{

constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";

// One system-bus connection serves the whole run.
sdbus::IConnection& bus()
{
    // Created on first use. If that throws, the static stays uninitialised and the next call tries
    // again, which is why bus() is called inside the try blocks.
    static std::unique_ptr<sdbus::IConnection> connection =
        sdbus::createSystemBusConnection();
    return *connection;
}

// Properties.Set of a string; the exception text, or "" when it worked.
std::string setString(const std::string& path, const std::string& interface,
                      const std::string& property, const std::string& value)
{
    try
    {
        auto proxy = sdbus::createProxy(bus(), bootwrightService, path);
        // Set expects the value wrapped in a Variant, after the interface and property names.
        proxy->callMethod("Set")
            .onInterface(propertiesInterface)
            .withArguments(interface, property, sdbus::Variant(value));
        return "";
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
}

void setLogged(const std::string& path, const std::string& interface,
               const std::string& property, const std::string& value)
{
    std::string failure = setString(path, interface, property, value);
    if (!failure.empty())
    {
        line(lvlErr) << "Exception is " << failure;
        line(lvlErr) << "Set Dbus property - "
                     << interface << " is unreachable in Dbus interface";
    }
}

} // namespace

void SetRailFlashDbusProperty(const std::string& interface,
                              const std::string& property,
                              const std::string& value)
{
    setLogged(vrInfoPath, interface, property, value);
}

void SetVRInfoDbusProperty(const std::string& board, int vrIndex,
                           const std::string& property,
                           const std::string& value)
{
    // The board appears in both names: board "OAM_3" with vrIndex 2 addresses the object
    // VR_Info/OAM_3 and the interface VR_Info.OAM_3.VR2, each under its usual prefix.
    std::string path = std::string(vrInfoPath) + "/" + board;
    std::string interface = std::string(vrInfoInterface) + "." + board + ".VR" +
                            std::to_string(vrIndex);
    setLogged(path, interface, property, value);
}

std::string getVrInfoFromDbus(const std::string& interface,
                              const std::string& objectPath,
                              const std::string& property)
{
    try
    {
        auto proxy = sdbus::createProxy(bus(), bootwrightService, objectPath);
        sdbus::Variant value;
        proxy->callMethod("Get")
            .onInterface(propertiesInterface)
            .withArguments(interface, property)
            .storeResultsTo(value);
        // The type is checked before the value is taken out, so a property of another type gets
        // its own log line and gives "".
        if (!value.containsValueOfType<std::string>())
        {
            line(lvlErr) << "failed to make a d-bus call get property "
                         << property << " fail, ERROR= not a string";
            return "";
        }
        return value.get<std::string>();
    }
    catch (const sdbus::Error& e)
    {
        line(lvlErr) << "method call error";
        line(lvlErr) << "failed to make a d-bus call get property " << property
                     << " fail, ERROR= " << e.what();
    }
    catch (const std::exception& e)
    {
        line(lvlErr) << "failed to make a d-bus call get property " << property
                     << " fail, ERROR= " << e.what();
    }
    return "";
}

bool getBoolProperty(const std::string& service, const std::string& path,
                     const std::string& interface, const std::string& property)
{
    try
    {
        auto proxy = sdbus::createProxy(bus(), service, path);
        sdbus::Variant value;
        proxy->callMethod("Get")
            .onInterface(propertiesInterface)
            .withArguments(interface, property)
            .storeResultsTo(value);
        // A property that is not a boolean gives false without a log line; a failed call is logged
        // below.
        return value.containsValueOfType<bool>() && value.get<bool>();
    }
    catch (const std::exception&)
    {
        line(lvlErr) << "Property " << property << ": GetProperty call failed";
        return false;
    }
}

} // namespace rf
