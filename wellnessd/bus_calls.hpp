#pragma once

// Blocking calls to other services, each on the calling thread's own
// system-bus connection (never the one that serves wellnessd's objects).

#include <sdbus-c++/sdbus-c++.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>

struct sd_bus_message;

namespace wellnessd
{

// The boot daemon, whose properties several of wellnessd's tasks read.
inline constexpr const char* bootwrightService =
    "xyz.openbmc_project.Bootwright";
inline constexpr const char* bootwrightPath = "/xyz/openbmc_project/Bootwright";

// The calling thread's connection, opened on first use.
sdbus::IConnection& threadBus();

sdbus::Variant getProperty(const std::string& service, const std::string& path,
                           const std::string& interface,
                           const std::string& name);

std::map<std::string, sdbus::Variant> getAllProperties(
    const std::string& service, const std::string& path,
    const std::string& interface);

// A property of a GetAll reply: its name and the reply standing at its
// variant. The visitor reads the variant and returns true, or returns false
// to have it skipped.
using PropertyVisitor =
    std::function<bool(std::string_view name, sdbus::Message& reply)>;

// GetAll of an interface, each property handed to the visitor in the order
// of the reply; what the visitor does not read is skipped, never copied.
void visitAllProperties(const std::string& service, const std::string& path,
                        const std::string& interface,
                        const PropertyVisitor& visit);

// The sd-bus message under a reply, for reading it in place.
sd_bus_message* rawMessage(sdbus::Message& message);

} // namespace wellnessd
