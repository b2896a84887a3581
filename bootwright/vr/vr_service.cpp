// The VR jobs' construction, boot failure and write-cycle reads.

#include "vr/vr_service.hpp"

#include "time.hpp"
#include "vr/vr_log.hpp"
#include "vr/vr_runs.hpp"

#include <iostream>

// Only the pointer is kept, so the semaphore must outlive the job. Null is allowed; haltBoot then
// skips the post.
OAMVRService::OAMVRService(sem_t* bootCriticalSection, bool smcResetBoot) :
    bootCriticalSection(bootCriticalSection), smcResetBoot(smcResetBoot)
{}

UBBVRService::UBBVRService(sem_t* bootCriticalSection, bool smcResetBoot) :
    bootCriticalSection(bootCriticalSection), smcResetBoot(smcResetBoot)
{}

bool OAMVRService::IsUpdated()
{
    return updated;
}

bool UBBVRService::IsUpdated()
{
    return updated;
}

void OAMVRService::BootFailure()
{
    haltBoot(bootCriticalSection);
}

void UBBVRService::BootFailure()
{
    haltBoot(bootCriticalSection);
}

// Does not return. The semaphore is posted first, so that a waiter on it can go on while the
// calling thread stays in the sleep loop for good.
void VRService::haltBoot(sem_t* bootCriticalSection)
{
    VR_PERSISTENT(WARNING, "BootFailure", "RoT")
        << "System halt and enable FW recovery mode.";
    if (bootCriticalSection != nullptr)
    {
        sem_post(bootCriticalSection);
    }
    VR_LINE(INFO) << "*** Leave Boot Critical Section. ***";
    for (;;)
    {
        common::time::sleepFor(std::chrono::seconds(10));
    }
}

void OAMVRService::ReadWriteCycles()
{
    for (uint8_t n = 0; n < 8; ++n)
    {
        // The map gives the config folder railflash needs for this OAM, so an index without an
        // entry cannot be asked.
        auto dir = oamConfigDirs.find(n);
        if (dir == oamConfigDirs.end())
        {
            continue; // not handled by the last run
        }
        const RailflashRun run = RunRailflash(
            {"oam", std::to_string(n), dir->second, "false", "false", "true"});
        // railflash's lines belong on the console, as its own.
        std::cout << run.output << std::flush;
        // Nonzero covers error exits and signals alike; exit code 1 is logged as 256. The loop
        // then goes on with the next OAM.
        if (run.waitStatus != 0)
        {
            VR_LINE(ERR) << "Failed to read remaining write cylces at OAM_"
                         << static_cast<int>(n)
                         << ". Error code: " << run.waitStatus;
        }
    }
}

// Does nothing: a UBB job starts no railflash run for its write cycles.
void UBBVRService::ReadWriteCycles() {}
