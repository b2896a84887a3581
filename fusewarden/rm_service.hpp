#pragma once

namespace fusewarden
{

// Body of the D-Bus thread: serves "xyz.openbmc_project.rm" for as long as
// the process lives.  Ends the process when the service cannot be set up,
// so that the service manager restarts it.
void CreateRMDbusInterface();

} // namespace fusewarden
