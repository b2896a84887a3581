#pragma once

// Tells an error reply of the called service apart from a call that never
// got one: the bus and sd-bus name a missing service, a time-out or a broken
// connection, and sdbus-c++ names its own failures.

#include <sdbus-c++/Error.h>

#include <string>

inline bool IsErrorReply(const sdbus::Error& e)
{
    const std::string& name = e.getName();
    for (const char* transport : {"org.freedesktop.DBus.Error.ServiceUnknown",
                                  "org.freedesktop.DBus.Error.NameHasNoOwner",
                                  "org.freedesktop.DBus.Error.NoReply",
                                  "org.freedesktop.DBus.Error.Timeout",
                                  "org.freedesktop.DBus.Error.TimedOut",
                                  "org.freedesktop.DBus.Error.Disconnected"})
    {
        if (name == transport)
        {
            return false;
        }
    }
    return name.rfind("org.sdbuscpp.", 0) != 0;
}
