#pragma once

// Control of an OAM's VR I2C bus (bus 2 behind its mux channel), which the
// OAM itself drives until it hands the bus over on the sideband link.  Every
// access to an OAM's VRs lies between an acquire and a release of that OAM.
//
// One thread at a time holds an OAM's bus: an acquire waits while another
// thread's session of that OAM is open, and the session ends with its
// release or with a failed acquire.

#include <cstdint>

namespace sensorwatchd
{

enum VrBusRequest : int
{
    vrBusRelease = 0,
    vrBusAcquire = 2,
};

// Results; the meaning depends on the request:
//   0 acquire: granted and confirmed (or granted while the OAM reports not
//     booted with base power on); release: released, the hold was valid.
//   1 invalid OAM or request, OAM flagged not booted, refused four times, or
//     the grant was not confirmed while the OAM is booted.  Not held.
//   2 acquire: the OAM stopped counting as booted or base power is off.
//     Not held; stop working on this OAM this round.
//   3 acquire: this thread already holds the bus.  Not granted again.
//   4 release: the bus was not held by this thread.
//   5 release: released, but control was lost or the hold was too long:
//     the readings of the hold are not valid.
int vrI2cBusCtrl(uint8_t oam, int request, const char* callerFile,
                 int callerLine);

// Whether an acquire result means that the caller now holds the bus.
inline bool vrBusHeld(int acquireResult)
{
    return acquireResult == 0;
}

// The hold time in whole milliseconds, truncated toward zero, saturated to
// 0 .. UINT32_MAX (a negative span counts as 0).
uint32_t vrBusHoldMs(int64_t holdNs);

constexpr uint32_t vrBusHoldThresholdMs = 300;

// Longest hold of any OAM since start, in milliseconds.
uint32_t vrBusLongestHoldMs();

} // namespace sensorwatchd

// Passes the call site along for the messages.
#define VR_BUS_CTRL(oam, request)                                              \
    ::sensorwatchd::vrI2cBusCtrl((oam), (request), __FILE__, __LINE__)
