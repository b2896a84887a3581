/*
 * Binds the log functions to the D-Bus interface one after another and stops at the first refusal.
 * A refusal arrives as an exception and becomes a line on standard error and a false return.
 */
#include "log_service.hpp"

#include "log_api.hpp"

#include <iostream>

namespace logkeeper
{
namespace
{

template <typename Handler>
bool tryRegister(sdbus::IObject& object, const std::string& method,
                 Handler&& handler)
{
    try
    {
        // The D-Bus signature comes from the handler's own parameter types, so changing
        // addSpiLog's uint8_t changes what callers must send.
        object.registerMethod(method)
            .onInterface(interfaceName)
            .implementedAs(std::forward<Handler>(handler));
        return true;
    }
    catch (const sdbus::Error&)
    {
        std::cerr << "Zalvo Log dbus interface " << interfaceName
                  << " register method " << method << " fail." << std::endl;
        return false;
    }
}

} // namespace

std::optional<std::string> registerMethods(sdbus::IObject& object)
{
    if (!tryRegister(object, "AddNVLog", &addNVLog))
    {
        return "AddNVLog";
    }
    if (!tryRegister(object, "AddVolatileLog", &addVolatileLog))
    {
        return "AddVolatileLog";
    }
    if (!tryRegister(object, "AddSpiLog", &addSpiLog))
    {
        return "AddSpiLog";
    }
    return std::nullopt;
}

} // namespace logkeeper
