#pragma once

// Blocking D-Bus reads of other services on the calling thread's own
// system-bus connection, with the default method-call time-out.

#include <string>

namespace sdbus
{
class Variant;
}

namespace sensorwatchd
{

// Properties.Get; throws sdbus::Error on failure.
sdbus::Variant getProperty(const std::string& service, const std::string& path,
                           const std::string& interface,
                           const std::string& property);

} // namespace sensorwatchd
