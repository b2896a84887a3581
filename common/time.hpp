#pragma once

// Every sleep, poll and wait of the daemons goes through here, so the long
// fixed waits of the power sequences can be run quickly on a simulated board.
// UBB_TIME_SCALE is the factor applied to real time: 0.01 makes a 1 s sleep
// take 10 ms, and steadyNow() then advances 100 times faster than the wall.

#include <chrono>
#include <functional>

namespace common::time
{

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// The factor read once from UBB_TIME_SCALE; 1 when unset or not a positive
// number.
double scale();

// Scaled steady clock: starts at the real steady time of the first call and
// runs 1/scale() times as fast as the real one.
Clock::time_point steadyNow();

// The real duration that a scaled duration takes.
nanoseconds toReal(nanoseconds scaled);

// Sleeps for the scaled duration; resumes for the remaining time after EINTR.
void sleepFor(nanoseconds d);

// What the calling thread has slept through sleepFor (and the helpers built
// on it) since it started: the durations asked for on the board's clock and
// the real durations they stand for.  A span of real work that includes such
// sleeps is put back on the board's clock by swapping the one for the other.
struct Slept
{
    nanoseconds board{0};
    nanoseconds real{0};
};
Slept sleptByThisThread();

// Sleeps until steadyNow() reaches the deadline.
void sleepUntil(Clock::time_point deadline);

// Calls done() every poll until it returns true (result true) or until the
// timeout has passed on the scaled clock (result false).  done() is always
// called at least once.
bool waitUntil(const std::function<bool()>& done, nanoseconds timeout,
               nanoseconds poll);

} // namespace common::time
