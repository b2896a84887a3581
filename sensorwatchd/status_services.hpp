#pragma once

// The two small status services, each on its own thread with its own
// io_context and bus connection: Telemetry_Service (TelemetryReady) and
// Status.OamBoot (isOamBooted of each OAM).  Other threads change the
// values only by posting to the owning io_context; a client's Set is taken
// only from a root sender.

#include <functional>
#include <memory>

namespace sensorwatchd
{

// Body of the telemetry readiness service thread.
void CreateTelemetryStatusDbusInterface();
// Body of the OAM boot status service thread.
int CreateOamBootStatusDbusInterface();

// Posts the new value to the service; false when the service is not up
// (the value is not published).
bool publishTelemetryReady(bool value);
// Posts isOamBooted of an OAM; dropped while its interface does not exist.
void publishOamBooted(unsigned oam, bool value);

// The fallback timer on the telemetry service's loop; arm and cancel are
// posted there, the handler runs there.
void armTelemetryReadyTimer(std::function<void(bool expired)> handler);
void cancelTelemetryReadyTimer();

} // namespace sensorwatchd
