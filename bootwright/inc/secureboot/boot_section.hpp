#pragma once

// The handle through which a failed root-of-trust call stops the boot: it
// points at the boot critical section that the halt releases.  A
// non-halting copy serves the callers that run after the boot or on the
// D-Bus thread: a failed call there is reported and answered with 255.

#include <semaphore.h>

struct BootSectionHandle
{
    sem_t* semaphore = nullptr;
    bool halts = true;

    BootSectionHandle nonHalting() const
    {
        return {semaphore, false};
    }
};

// Records the failure, posts the semaphore once, publishes
// "ManualRecovery" and holds the calling thread for ever.
[[noreturn]] void HandleBootFailure(const BootSectionHandle& handle);
