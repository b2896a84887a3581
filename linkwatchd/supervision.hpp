#pragma once

// When the retimers may be touched: the base-power and boot-health reads,
// the set-up passes, and the 100 ms supervision that suspends and resumes
// sensor polling.  The reads use the calling thread's default system bus.

#include <cstdint>

namespace phosphor::retimer
{

// 1 on, 0 off (or the enable line low when checkHardware), -1 not known
// yet: bootwright's state as the common watch keeps it (no call).
int getBasePowerStatus(bool checkHardware);
// The crash-dump service's BootHealthy; false on any failure.
bool getAllOamBootStatus();
// Its LastUnhealthy (monotonic seconds); failures counts the failed
// attempts (0 after four).
int64_t getAllOamUnhealthyTime(int& failures);
// True once the link-state masking window (60 s + 25 s per failed read)
// has passed since LastUnhealthy.  The serving loop's check: the reads go to
// a worker, and one not over within a moment leaves the last answer (false
// before the first).
bool linkStateMaskingOver();

// The presence check of the set-up passes and after them: reads the OAM
// presence once the enable line is high, until a read succeeds.
void refreshOamPresence();

// The supervision thread's body; never returns.
[[noreturn]] void superviseRetimers();

} // namespace phosphor::retimer
