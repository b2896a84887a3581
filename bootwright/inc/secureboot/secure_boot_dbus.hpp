#pragma once

// The secure boot's interfaces on the main object of the service.

class DbusObjectServer;

// State the secure boot's D-Bus handlers keep; owned by the D-Bus thread for
// the life of its event loop.
struct SecureBootDbusContext;

// Adds the SecureImageInfo.<component> interfaces and SecureBoot_Status and
// announces them.  True when Status was registered.  Runs on the D-Bus
// thread before its event loop.
bool RegisterSecureBootInterfaces(SecureBootDbusContext* context,
                                  DbusObjectServer& server);

// The context object the D-Bus thread keeps.
SecureBootDbusContext* CreateSecureBootDbusContext();
