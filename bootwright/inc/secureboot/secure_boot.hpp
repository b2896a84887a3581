#pragma once

// The secure boot and firmware-orchestration service as the start-up sees
// it: the UBB regulator update, the secure boot flow, the copy of the
// active image set and the boot-failure path.

#include <semaphore.h>

#include <map>
#include <memory>
#include <string>

struct PowerContext;

class OAMVRService;
class UBBVRService;

struct SecureBootService
{
    SecureBootService(sem_t* bootCriticalSection, bool warmStart);

    sem_t* bootCriticalSection;
    bool warmStart;
    PowerContext* powerContext = nullptr;       // set by SecureBootFlow
    std::shared_ptr<OAMVRService> oamVRService; // null until the VR jobs exist
    std::shared_ptr<UBBVRService> ubbVRService;
    // Component name to its verification time in seconds.
    std::map<std::string, double> verificationTimes;
};

// The UBB regulator update; returns only when no regulator was reprogrammed.
void UBBRailFlashProcess(SecureBootService& service);

// Runs the secure boot once; its failure paths never return.
void SecureBootFlow(SecureBootService& service, PowerContext& power);

// Copies the active image set to the inactive one; posts the semaphore on
// every path that returns.  False when the copy failed.
bool CopyActiveToInactive(SecureBootService& service,
                          sem_t* bootCriticalSection);

// Halts the boot for firmware recovery: posts the semaphore, publishes
// "ManualRecovery" and sleeps for ever.
[[noreturn]] void HandleBootFailure(SecureBootService& service);

// Fills times with every component's verification time (0 when none was
// recorded) but the firmware bundle's; names already there keep theirs.
void CollectVerificationTimes(SecureBootService& service,
                              std::map<std::string, double>& times);
