#pragma once

// The secure boot and firmware-orchestration service as the start-up sees
// it: the UBB regulator update, the secure boot flow, the copy of the
// active image set and the boot-failure path.

#include "imagestore/image_store.hpp"
#include "secureboot/boot_section.hpp"

#include <semaphore.h>

#include <erotlib.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct PowerContext;

class OAMVRService;
class UBBVRService;

// The eROT's boot partition record: each component's flash side (0 = A,
// 1 = B), and the SMC FPGA's two image digests.
struct BootPartitionRecord
{
    std::map<uint32_t, uint32_t> sides;
    std::array<uint8_t, 48> smcFpgaActiveHash{};
    std::array<uint8_t, 48> smcFpgaInactiveHash{};
};

// The components whose images the eROT reports: active and inactive
// header of each.
struct ServiceAhdrs
{
    AHDR erotActive{}, erotInactive{};
    AHDR smcActive{}, smcInactive{};
    AHDR smcFpgaActive{}, smcFpgaInactive{};
    AHDR apcfgActive{}, apcfgInactive{};
};

struct ComponentInfoRecord
{
    uint32_t componentId = 0;
    ComponentInfoEntry info{};
};

// Frees an array the root-of-trust library handed over.
struct LibraryArrayFree
{
    void operator()(void* array) const
    {
        std::free(array);
    }
};
template <typename T>
using LibraryArray = std::unique_ptr<T, LibraryArrayFree>;

struct ComponentEntry
{
    std::string name;
    uint32_t componentId;
    uint8_t autoRecovered = 0;
};

struct SecureBootService
{
    // Builds the service from what the eROT reports: the BKC manifest, a
    // pending SMC reset, the flash sides, the boot partition record, the
    // component information and the image information it publishes.  A
    // step that cannot get the eROT's data halts the boot.
    SecureBootService(sem_t* bootCriticalSection, bool warmStart);
    // Only the members as construction starts them, without a word to the
    // eROT: for the code that works on a service already built.
    struct Unread
    {};
    SecureBootService(sem_t* bootCriticalSection, bool warmStart, Unread);

    sem_t* bootCriticalSection;
    bool warmStart;
    BootSectionHandle bootSection;
    // The SMC persist record; touched only under persistLock (see
    // ChangeSMCPersist).
    SMCPersistRecord smcPersist{};
    std::mutex persistLock;
    // The SMC's flash sides from the eROT: 0 = store side A, else B.
    uint8_t InUseSide = 0;
    uint8_t configuredSide = 0;
    uint8_t updateOnReboot = 0;
    BootPartitionRecord bootPartitionRecord;
    // The library's arrays of the last boot partition record and component
    // information read; a new read replaces (and frees) the old one.
    LibraryArray<BPREntry> bprEntries;
    LibraryArray<ComponentInfoEntry> componentInfoEntries;
    // Entries in componentInfoEntries as the revocation report last read
    // them (construction keeps its own count).
    uint32_t componentInfoCount = 0;
    ServiceAhdrs serviceAhdrs;
    // By service name.
    std::map<std::string, BKCManifestEntry> bkcManifestMap;
    std::map<std::string, ComponentInfoRecord> componentInfoMap;
    std::vector<ComponentEntry> componentList;
    // Component name to its verification time in seconds; the tasks insert
    // under verificationTimesLock (RecordVerificationTime).
    std::map<std::string, double> verificationTimes;
    std::mutex verificationTimesLock;
    std::shared_ptr<ImageProcessStrategy> ubbFpgaStrategy;
    std::shared_ptr<ImageProcessStrategy> ifwiStrategy;
    std::shared_ptr<ImageProcessStrategy> retimerStrategy;
    std::shared_ptr<ImageProcessStrategy> retimer1Strategy;
    std::shared_ptr<ImageProcessStrategy> retimer2Strategy;
    std::shared_ptr<ImageProcessStrategy> vrStrategy;
    std::shared_ptr<ImageProcessStrategy> rmStrategy;
    std::shared_ptr<ImageProcessStrategy> bundleStrategy;
    PowerContext* powerContext = nullptr;       // set by SecureBootFlow
    std::shared_ptr<OAMVRService> oamVRService; // null when making one failed
    std::shared_ptr<UBBVRService> ubbVRService;
    std::vector<std::future<void>> verifyTasks;
    // Written by the parallel verification tasks.
    std::atomic<int32_t> bootFailureCode{0};
    int32_t autoRecoveryCount = 0;
};

// The UBB regulator update; returns only when no regulator was reprogrammed.
void UBBRailFlashProcess(SecureBootService& service);

// Runs the secure boot once; its failure paths never return.
void SecureBootFlow(SecureBootService& service, PowerContext& power);

// Tells the eROT the boot result and closes a full secure boot run.
void FinishSecureBoot(SecureBootService& service);

// Copies the active image set to the inactive one; posts the semaphore on
// every path that returns.  False when the copy failed.
bool CopyActiveToInactive(SecureBootService& service,
                          sem_t* bootCriticalSection);

// The power steps of a verified component.  PowerOnUBBFPGA does not return
// when the FPGA cannot be configured.
bool PowerOnUBBFPGA(SecureBootService& service);
bool StbyPowerOn2ByCompInUse(SecureBootService& service);
void PowerOnComponent(SecureBootService& service, uint32_t componentId);

// The service's strategy slot of an image-backed component; none for the
// other ids.
std::shared_ptr<ImageProcessStrategy>* StrategySlot(SecureBootService& service,
                                                    uint32_t componentId);

// The flash side the boot partition record gives a component; the in-use
// side for one it does not list.  Only looks up: safe beside the tasks.
uint8_t ComponentSide(const SecureBootService& service, uint32_t componentId);

// The component list's entry of an id; one named after the id's service
// for an id the list does not hold.
ComponentEntry ComponentEntryOf(const SecureBootService& service,
                                uint32_t componentId);

// Fills times with every component's verification time (0 when none was
// recorded) but the firmware bundle's; names already there keep theirs.
void CollectVerificationTimes(SecureBootService& service,
                              std::map<std::string, double>& times);
