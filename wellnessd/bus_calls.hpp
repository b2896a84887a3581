#pragma once

// Blocking calls to other services, each on the calling thread's own
// system-bus connection (never the one that serves wellnessd's objects).

#include <sdbus-c++/sdbus-c++.h>

#include <map>
#include <string>

namespace wellnessd
{

// The calling thread's connection, opened on first use.
sdbus::IConnection& threadBus();

sdbus::Variant getProperty(const std::string& service, const std::string& path,
                           const std::string& interface,
                           const std::string& name);

std::map<std::string, sdbus::Variant> getAllProperties(
    const std::string& service, const std::string& path,
    const std::string& interface);

} // namespace wellnessd
