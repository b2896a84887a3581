#pragma once

// The boot critical section: one process-shared semaphore in the 16-byte
// shared-memory object "SecureShm".  main takes it before the first power
// step; the image copy or a failed boot path gives it back.

#include <semaphore.h>

// Creates the object afresh (a stale one is removed first), owner-only,
// and places the semaphore at its start with the value 1.  A failure ends
// the process with status 1.
sem_t* OpenBootCriticalSection();

// Waits on the semaphore (resumed after a signal) and says so.
void EnterBootCriticalSection(sem_t* section);

// Posts the semaphore and says so.
void LeaveBootCriticalSection(sem_t* section);
