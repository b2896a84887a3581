// logkeeperd: lets programs and scripts write Redfish message entries over
// D-Bus.  One thread: the io_context serves one method call at a time.

#include "asio_bus.hpp"
#include "log_service.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <iostream>

namespace
{

boost::asio::io_context io;

// Gives a connection that already owns the bus name, or null after a line on standard error, for
// instance when another instance holds the name.
std::unique_ptr<sdbus::IConnection> connectWithName()
{
    std::unique_ptr<sdbus::IConnection> connection;
    try
    {
        connection = sdbus::createSystemBusConnection();
    }
    catch (const sdbus::Error& e)
    {
        std::cerr << "logkeeperd: no system bus: " << e.what() << std::endl;
        return nullptr;
    }
    try
    {
        connection->requestName(logkeeper::busName);
    }
    catch (const sdbus::Error& e)
    {
        std::cerr << "sd_bus_request_name: " << e.getName() << ": "
                  << e.getMessage() << std::endl;
        return nullptr;
    }
    return connection;
}

} // namespace

int main()
{
    auto connection = connectWithName();
    if (!connection)
    {
        return EXIT_FAILURE;
    }
    // The InterfacesAdded signal below needs an object manager at or above the object's path, and
    // "/" is above it.
    connection->addObjectManager("/", sdbus::floating_slot);
    auto object = sdbus::createObject(*connection, logkeeper::objectPath);
    // A returned name means a refusal; status 2 tells it from the status 1 of a failed connection.
    if (logkeeper::registerMethods(*object))
    {
        return 2;
    }
    // The methods have to be registered before this call, which puts the interface on the bus.
    object->finishRegistration();
    object->emitInterfacesAddedSignal();

    common::AsioBus bus(io, *connection);
    common::runBusLoop(io);
    return 0;
}
