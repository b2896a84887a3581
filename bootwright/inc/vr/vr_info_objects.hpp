#pragma once

// The VR information objects of the service, built on the D-Bus thread.

#include <string>

class DbusInterface;
class DbusObjectServer;

// Registers the board properties on boardInterface (not yet announced) and
// creates and announces the board's twelve regulator interfaces on
// ".../VR_Info/<suffix>".  True when everything was registered.
bool RegisterVRInfoProperties(DbusObjectServer& server,
                              DbusInterface& boardInterface,
                              const std::string& boardInterfaceName,
                              const std::string& boardSuffix);
