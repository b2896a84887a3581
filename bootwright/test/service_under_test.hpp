#pragma once

// bootwright's D-Bus service running on a thread of the test program, as
// main runs it, with a recorder of every signal it sends from the start.

#include <string>
#include <vector>

namespace service_under_test
{

// "IA <object> <interface>" for InterfacesAdded,
// "PC <object> <interface> <property>=<value>" for PropertiesChanged, in
// arrival order, of the objects under /xyz/openbmc_project/Bootwright.
std::vector<std::string> signals();
// The signals recorded after index from, once the bus has delivered what
// was sent before the call.
std::vector<std::string> signalsSince(size_t from);

// Output of a busctl (or other) command run as the given uid.
struct Command
{
    int exitCode;
    std::string output;
};
Command run(const std::vector<std::string>& argv);

// A string property of the service, read with busctl.
std::string property(const std::string& path, const std::string& interface,
                     const std::string& name);
// Written with busctl as root.
void setProperty(const std::string& path, const std::string& interface,
                 const std::string& name, const std::string& value);

} // namespace service_under_test
