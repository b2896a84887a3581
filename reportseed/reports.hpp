#pragma once

// reportseed's D-Bus side: bootwright's VR configuration folders, the
// telemetry report manager's default reports and the boot-ready log entry.
// Every call is a blocking call on the system bus.

#include "sensor_config.hpp"

#include <string>

namespace reportseed
{

// A string property of bootwright; empty on any failure.
std::string getSequencerProperty(const std::string& interface,
                                 const std::string& path,
                                 const std::string& property);

// The configuration file of a type; logs when it is not a regular file.
std::string getConfigFile(ConfigType type);

void deleteDefaultReports();
void addDefaultReports();
void addBootReadyLog();

} // namespace reportseed
