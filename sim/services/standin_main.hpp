#pragma once

// The main of a platform-service stand-in: build the service's objects on a
// system-bus connection (with an object manager at "/"), take the name,
// serve until the bus goes away.

#include <sdbus-c++/sdbus-c++.h>

#include <cstdio>

template <typename Service>
int serveStandin(const char* program, const char* busName)
{
    try
    {
        auto bus = sdbus::createSystemBusConnection();
        auto root = sdbus::createObject(*bus, "/");
        root->addObjectManager();
        Service service(*bus);
        bus->requestName(busName);
        bus->enterEventLoop();
    }
    catch (const sdbus::Error& e)
    {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        return 1;
    }
    return 0;
}
