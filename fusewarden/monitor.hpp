#pragma once

namespace fusewarden
{

// The daemon: starts the D-Bus service thread, then follows bootwright's
// power status every 2 seconds, discovers the function areas once standby
// power is on and runs the CTF (standby on) and eFuse (standby on, base off)
// checks of every present OAM.  Returns only when it cannot start.
int runDaemon();

} // namespace fusewarden
