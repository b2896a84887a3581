#pragma once

// The copy of the active image set to the inactive one, run once per start
// on a task of its own beside the base power-on: every component's inactive
// side is rewritten only where its digest differs from the active side's,
// and the eROT's SMC persist record remembers a finished copy.

#include <semaphore.h>

#include <string>

struct SecureBootService;
struct BootPartitionRecord;

// Skips when the persist record says the copy was done, else copies and
// marks it done.  Posts the semaphore once on every path that returns;
// false only when the copy failed.
bool CopyActiveToInactive(SecureBootService& service,
                          sem_t* bootCriticalSection);

// The seven steps in their order; false at the first failing one.
bool CopyActiveImageSet(const BootPartitionRecord& record);

// One retimer file: a missing active file removes the inactive one; a
// differing one is copied over it.  True when nothing had to be done or the
// copy succeeded.
bool CopyImageFileIfDifferent(const std::string& activePath,
                              const std::string& inactivePath);
