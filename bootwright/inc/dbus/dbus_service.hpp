#pragma once

// bootwright's D-Bus service "xyz.openbmc_project.Bootwright": the thread that
// hosts it and the calls through which the other threads write and read its
// properties.  A write is handed to the D-Bus thread and waits until it is
// applied, but not while a method holds that thread; a read takes the value
// the service serves from the process itself.  Never call them from the
// D-Bus thread itself.

#include <chrono>
#include <functional>
#include <string>

struct PowerContext;

inline constexpr const char* bootwrightService =
    "xyz.openbmc_project.Bootwright";
inline constexpr const char* bootwrightPath = "/xyz/openbmc_project/Bootwright";
inline constexpr const char* powerStatusInterface =
    "xyz.openbmc_project.Bootwright.Power_Status";

// Body of the D-Bus thread: registers every interface, signals that the
// service is ready and runs the event loop for the life of the process.  A
// failed registration of Power_Status or of the UBB's VR information ends the
// process with a non-zero status, so the service manager restarts it.
int RunDbusService(PowerContext* context);

// Whether the D-Bus thread has registered every interface and serves them.
bool DbusServiceReady();

// Waits, on the real clock, until the D-Bus thread is ready or the limit
// has passed; true when it is ready.  Waiting for another thread is no
// board timing, so the time scale does not apply.
bool WaitForDbusService(std::chrono::milliseconds limit);

// Writes a Power_Status property by name: "On"/"Off", "Enable"/"Disable" or
// "True"/"False".  BasePowerStatus is also mirrored into the chassis state,
// through TellPeer.
void set_property(const std::string& name, bool value);

// Queues a call that only tells a peer what a power step did (the chassis
// state, a FRU rescan): a worker thread makes the calls one at a time in the
// order queued, and the caller goes on at once.
void TellPeer(std::function<void()> call);

// Waits, on the real clock, until every queued peer call has been made or
// the limit has passed; true when none is left.
bool WaitForPeerCalls(std::chrono::milliseconds limit);

// Writes a string property of the main object through the service.
// Failures are logged; the caller is not told.  While a method of the
// service runs, the value is applied after it and the call returns at once;
// writes are applied in the order they were made.
void SetDbusProperty(const std::string& interface, const std::string& property,
                     const std::string& value);
// The same for a string property of another of the service's objects.
void SetDbusPropertyAt(const std::string& objectPath,
                       const std::string& interface,
                       const std::string& property, const std::string& value);
// The same for a boolean property.
void SetDbusBoolProperty(const std::string& interface,
                         const std::string& property, bool value);

// Sets CurrentPowerState of the chassis state manager, retrying a D-Bus
// error up to ten times three seconds apart.
void SetChassisCurrentPowerState(bool on);

// Reads a string property of the service: the value it serves, taken in the
// process once it serves (through the bus before); the empty string when it
// has no such property or on any failure.
std::string GetDbusProperty(const std::string& interface,
                            const std::string& objectPath,
                            const std::string& property);

namespace phosphor::logging
{
enum class level : unsigned;
} // namespace phosphor::logging

// GetDbusProperty with its failure line at the given level.
std::string GetDbusPropertyLogged(phosphor::logging::level failureLevel,
                                  const std::string& interface,
                                  const std::string& objectPath,
                                  const std::string& property);
