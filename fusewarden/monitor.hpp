#pragma once

namespace fusewarden
{

// The daemon: starts the D-Bus service thread, then every 2 seconds looks
// at bootwright's power status as its signals keep it, discovers the
// function areas once standby power is not known off and runs the CTF
// (standby not known off) and eFuse (base known off) checks of every
// present OAM.  Never returns.
[[noreturn]] void runDaemon();

} // namespace fusewarden
