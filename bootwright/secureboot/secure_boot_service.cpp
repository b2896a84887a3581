// The secure boot service as it is built at start-up: its members, then
// what the eROT reports about the last boot, the flash sides and the
// signed images, and the image information published from it.

#include "dbus/dbus_service.hpp"
#include "imagestore/image_store.hpp"
#include "power/power_log.hpp"
#include "secureboot/component_ids.hpp"
#include "secureboot/erot_intake.hpp"
#include "secureboot/erot_reports.hpp"
#include "secureboot/erot_wrappers.hpp"
#include "secureboot/secure_boot.hpp"
#include "secureboot/secure_image_info.hpp"
#include "vr/vr_service.hpp"

#include <mutex>

namespace
{

// The eROT-side components whose information construction publishes.
constexpr uint32_t erotSideOrder[] = {
    component_id::erot, component_id::smcFirmware, component_id::smcFpga,
    component_id::apcfg};

// A finished secure boot followed by a start with the host power off:
// clear the mark and restart the SMC.  The mark is written with the
// library's own call, so that any failure of it halts here.
void clearFinishedMark(SecureBootService& service)
{
    const BootSectionHandle& handle = service.bootSection;
    {
        // The lock covers reading the record, testing the flag and writing the record back, so no
        // other holder of persistLock can change smcPersist in between. The block closes before
        // the reset calls, which run without the lock.
        std::lock_guard guard(service.persistLock);
        uint16_t length = 0;
        const int status = RunErotSMCPersistGet(
            handle, &service.smcPersist, sizeof(SMCPersistRecord), &length);
        // An answer of the wrong length counts as a failed read too, because a partial record must
        // not be changed and written back. Returning here leaves the mark as it is and asks for no
        // reset.
        if (status != 0 || length != sizeof(SMCPersistRecord))
        {
            POWER_CONSOLE(ERR) << " Get_SMC_Persist process error.";
            return;
        }
        uint8_t& flags = service.smcPersist.bytes[smc_persist::flagsByte];
        // Only a cold start that finds the bit set goes on; a warm start leaves the mark alone
        // even when it is set.
        if (service.warmStart || (flags & smc_persist::secureBootFinished) == 0)
        {
            return;
        }
        POWER_CONSOLE(INFO) << "Secure boot has finished. The host power is "
                               "OFF. Do SMC Reset!!";
        // Only this bit changes; the rest of the record goes back as it was read. The bit has to
        // be cleared before the reset, or the next cold start would find it again and ask for
        // another reset.
        flags &= static_cast<uint8_t>(~smc_persist::secureBootFinished);
        uint8_t answer = 0;
        // Two results come back: the return value tells whether the transfer worked, and the
        // answer byte carries the responder's own error code. Either one being nonzero leads to
        // HandleBootFailure.
        const int result = ErotSMCPersistSet(&service.smcPersist,
                                             sizeof(SMCPersistRecord), &answer);
        if (result != 0)
        {
            POWER_CONSOLE(ERR)
                << "Fail to transfer smcpersistset command. Enter System Halt";
            HandleBootFailure(handle);
        }
        if (answer != 0)
        {
            POWER_CONSOLE(ERR)
                << "Error response. Error Code: 0x" << hex2(answer);
            POWER_CONSOLE(ERR) << "Enter System Halt";
            HandleBootFailure(handle);
        }
    }
    constexpr uint32_t smcSystemReset = 3;
    RunErotResetReasonSet(handle, smcSystemReset);
    RunErotSystemReset(handle, 1);
}

void readActiveFlashConfig(SecureBootService& service)
{
    ReadWithThreeTries(
        service.bootSection, "ErotActiveFlashConfigRead",
        "Active Flash Config Read failed. Retry ",
        "Read Active Flash Config from ERoT failed after retry 3 times.",
        [&service] {
            int inUse = 0;
            int configured = 0;
            uint8_t updateOnReboot = 0;
            const int status = RunErotActiveFlashConfigRead(
                service.bootSection, &inUse, &configured, &updateOnReboot);
            // The members are assigned only after a successful read, so if every try fails they
            // keep the values they had before.
            if (status == 0)
            {
                service.InUseSide = static_cast<uint8_t>(inUse);
                service.configuredSide = static_cast<uint8_t>(configured);
                service.updateOnReboot = updateOnReboot != 0;
            }
            return status;
        });
}

// On a warm reset the secure boot is skipped: the image-backed components
// are published from the store here instead.  The side holds either the
// one retimer image or the pair; VR is published by its own job.
void cacheStoredComponents(SecureBootService& service)
{
    POWER_CONSOLE(INFO)
        << "Caching the SMC side component info... (before skip secure boot)";
    // Asked once for the side in use, this decides which form is published. With the single image
    // present, 0x600 is handled and 0x601 and 0x602 are skipped; without it, 0x600 is skipped and
    // the pair is handled.
    const bool oneRetimer = IsRetimerImagePresent(service.InUseSide).present;
    for (const auto& entry : service.componentList)
    {
        const uint32_t id = entry.componentId;
        if (id == component_id::vr)
        {
            continue;
        }
        if (oneRetimer &&
            (id == component_id::retimer1 || id == component_id::retimer2))
        {
            POWER_CONSOLE(INFO) << "Skip FwType::Retimer_1 and "
                                   "FwType::Retimer_2 if retimer.bin and "
                                   "retimer.ahdr exist \n";
            continue;
        }
        if (!oneRetimer && id == component_id::retimer)
        {
            POWER_CONSOLE(INFO) << "Skip FwType::Retimer if retimer.bin and "
                                   "retimer.ahdr do not exist \n";
            continue;
        }
        const auto strategy = CreateImageProcessStrategy(service, id);
        if (!strategy)
        {
            POWER_CONSOLE(CRIT)
                << "Fetch nullptr, no do the secure image cache info.";
            continue;
        }
        // The fetch is tested here because ImageInfoCache fetches again but only logs a failure
        // and publishes anyway. Skipping the entry keeps its published values unchanged, and the
        // loop goes on with the next component.
        if (!strategy->FetchAHDR())
        {
            POWER_ENTRY(WARNING, "BundleCheckFailure", "")
                << "Fetch " << entry.name << " image failed!!!";
            continue;
        }
        ImageInfoCache(service, strategy, entry.name, id);
    }
}

} // namespace

// Fills the members from constants and componentTable, and its body makes no eROT reads. The other
// constructor delegates to it before it starts reading, and a caller that needs only the tables
// can use it alone.
SecureBootService::SecureBootService(sem_t* bootCriticalSection, bool warmStart,
                                     Unread) :
    bootCriticalSection(bootCriticalSection),
    warmStart(warmStart), bootSection{bootCriticalSection, true},
    componentList{{"UBB_FPGA", 0x400},  {"Retimer", 0x600},
                  {"Retimer_1", 0x601}, {"Retimer_2", 0x602},
                  {"VR", 0x700},        {"RM", 0x800},
                  {"IFWI", 0x500},      {"BUNDLE", 0x900}},
    ubbVRService(std::make_shared<UBBVRService>(bootCriticalSection, warmStart))
{
    // Every table row gets an entry in all three maps up front, so later code can look entries up
    // without inserting. A manifest version of 0 stands for unknown and is published as "NaN".
    for (const auto& row : componentTable)
    {
        bootPartitionRecord.sides[row.componentId] = 0;
        bkcManifestMap[row.serviceName] = {
            static_cast<uint16_t>(row.componentId), 0};
        componentInfoMap[row.serviceName] = {row.componentId, {}};
    }
    oamVRService =
        std::make_shared<OAMVRService>(bootCriticalSection, warmStart);
}

SecureBootService::SecureBootService(sem_t* bootCriticalSection,
                                     bool warmStart) :
    SecureBootService(bootCriticalSection, warmStart, Unread{})
{
    POWER_CONSOLE(INFO) << "=== Read BKC Manifest ====";
    ReadBKCManifest(*this); // a missing manifest leaves the versions at 0
    POWER_CONSOLE(INFO) << "=== Initialize the Secure Boot Service ====";
    clearFinishedMark(*this);
    // This has to come before the loop over the sides, the image information and the stored
    // components, because all of them use InUseSide.
    readActiveFlashConfig(*this);
    if (updateOnReboot != 0)
    {
        POWER_CONSOLE(INFO) << "Set updateOnReboot";
        SetDbusBoolProperty(std::string(secureImageInfoPrefix) + "EROT",
                            "UpdateOnReboot", true);
    }
    // Each component is first assumed to boot from the side in use. Run after
    // ReadBootPartitionRecord, this loop would overwrite every side with InUseSide.
    for (auto& [id, side] : bootPartitionRecord.sides)
    {
        side = InUseSide;
    }
    const bool smcFpgaListed = ReadBootPartitionRecord(*this);
    PrintBootPartitionRecord(bootPartitionRecord);
    if (!warmStart && !smcFpgaListed)
    {
        AutoRecoverSmcFpga(*this);
    }
    ReadComponentInformation(*this);
    for (const uint32_t id : erotSideOrder)
    {
        // A null strategy is enough here: these four ids have a fixed key, so ImageInfoCache takes
        // their headers from the service and never reaches the strategy.
        ImageInfoCache(*this, nullptr, ServiceNameOf(id), id);
    }
    // On a cold start the image-backed components are published by VerifyComponent as each one is
    // checked, so only a warm start needs this pass.
    if (warmStart)
    {
        cacheStoredComponents(*this);
    }
    PrepareScratchArea();
}
