// Stands in for the secure boot and the firmware image store until they are
// built: the least each operation must do for the start-up to run its
// order.  Each function is self-contained, so it can move out on its own.

#include "boot_critical_section.hpp"
#include "secureboot/component_ids.hpp"
#include "dbus/dbus_service.hpp"
#include "secureboot/erot_reports.hpp"
#include "secureboot/erot_wrappers.hpp"
#include "secureboot/log_nv_check.hpp"
#include "secureboot/secure_image_info.hpp"
#include "power/power_log.hpp"
#include "power/power_standby.hpp"
#include "secureboot/secure_boot.hpp"
#include "vr/vr_service.hpp"

#include <cstdlib>

namespace
{
constexpr const char* secureBootStatusInterface =
    "xyz.openbmc_project.Bootwright.SecureBoot_Status";
} // namespace

// The members as the secure boot needs them before it reads the eROT, and
// the VR jobs: the UBB's first, both with the boot critical section and
// the warm-start verdict.
SecureBootService::SecureBootService(sem_t* bootCriticalSection,
                                     bool warmStart) :
    bootCriticalSection(bootCriticalSection),
    warmStart(warmStart), bootSection{bootCriticalSection, true},
    componentList{{"UBB_FPGA", 0x400}, {"Retimer", 0x600},
                  {"Retimer_1", 0x601}, {"Retimer_2", 0x602},
                  {"VR", 0x700},       {"RM", 0x800},
                  {"IFWI", 0x500},     {"BUNDLE", 0x900}},
    ubbVRService(std::make_shared<UBBVRService>(bootCriticalSection, warmStart))
{
    for (const auto& row : componentTable)
    {
        bootPartitionRecord.sides[row.componentId] = InUseSide;
        bkcManifestMap[row.serviceName] = {
            static_cast<uint16_t>(row.componentId), 0};
        componentInfoMap[row.serviceName] = {};
    }
    oamVRService =
        std::make_shared<OAMVRService>(bootCriticalSection, warmStart);
}

namespace
{

void readActiveFlashConfig(SecureBootService& service)
{
    for (int attempt = 1;; ++attempt)
    {
        int inUse = 0;
        int configured = 0;
        uint8_t updateOnReboot = 0;
        if (RunErotActiveFlashConfigRead(service.bootSection, &inUse,
                                         &configured, &updateOnReboot) == 0)
        {
            service.InUseSide = static_cast<uint8_t>(inUse);
            service.configuredSide = static_cast<uint8_t>(configured);
            service.updateOnReboot = updateOnReboot;
            return;
        }
        if (attempt == 3)
        {
            break;
        }
        POWER_CONSOLE(ERR) << "Active Flash Config Read failed. Retry "
                           << attempt;
        POWER_PERSISTENT(WARNING, "ResourceEvent.1.2.1.ResourceRetryFailOEM",
                         "Active Flash Config Read")
            << "Active Flash Config Read failed. Retry " << attempt;
    }
    POWER_CONSOLE(ERR)
        << "Read Active Flash Config from ERoT failed after retry 3 times.";
    HandleBootFailure(service.bootSection);
}

void readBootPartitionRecord(SecureBootService& service)
{
    for (const auto& row : componentTable)
    {
        service.bootPartitionRecord.sides[row.componentId] = service.InUseSide;
    }
    for (int attempt = 1;; ++attempt)
    {
        uint32_t count = 0;
        BPREntry* entries = nullptr;
        if (RunErotBPRRead(service.bootSection, &count, &entries) == 0)
        {
            for (uint32_t i = 0; i < count; ++i)
            {
                service.bootPartitionRecord.sides[entries[i].componentId] =
                    entries[i].side;
            }
            std::free(entries);
            PrintBootPartitionRecord(service.bootPartitionRecord);
            return;
        }
        std::free(entries);
        if (attempt == 3)
        {
            break;
        }
        POWER_CONSOLE(ERR) << "Boot Partition Record Read failed. Retry "
                           << attempt;
    }
    POWER_CONSOLE(ERR)
        << "Read Boot Partition Record from ERoT failed after retry 3 times.";
    HandleBootFailure(service.bootSection);
}

} // namespace

void ReadFlashSides(SecureBootService& service)
{
    POWER_CONSOLE(INFO) << "=== Initialize the Secure Boot Service ====";
    PrepareScratchArea();
    readActiveFlashConfig(service);
    readBootPartitionRecord(service);
    POWER_CONSOLE(INFO) << "=== Read BKC Manifest ====";
    ReadBKCManifest(service);
}

void SecureBootFlow(SecureBootService& service, PowerContext& power)
{
    POWER_CONSOLE(INFO) << "=== Start Secure Boot ===";
    service.powerContext = &power;
    PrintDebugTraceLog(service);
    // One retimer image or the pair, whichever the active side holds.
    const bool oneRetimerImage =
        IsRetimerImagePresent(service.InUseSide).present;
    for (const auto& entry : service.componentList)
    {
        const bool pairMember =
            entry.componentId == 0x601 || entry.componentId == 0x602;
        if ((entry.componentId == 0x600 && !oneRetimerImage) ||
            (pairMember && oneRetimerImage))
        {
            continue;
        }
        ImageInfoCache(service,
                       CreateImageProcessStrategy(service, entry.componentId),
                       entry.name, entry.componentId);
    }
    POWER_CONSOLE(INFO) << "Print DebugTraceLog again.";
    PrintDebugTraceLog(service);
    ReportSvnRevocation(service);
    PowerOnComponent(service, 0x400);
    if (!Stby_Pwr_on_Sqnc_2(power))
    {
        POWER_CONSOLE(ERR) << "Standby power sequence 2 error";
        HandleBootFailure(service.bootSection);
    }
    POWER_CONSOLE(INFO) << "=== end of Secure Boot ===";
    StartLogNvCheck(service, "Secure boot success.");
}

bool CopyActiveToInactive(SecureBootService& /*service*/,
                          sem_t* bootCriticalSection)
{
    POWER_CONSOLE(INFO) << "Skip firmware copy - already completed";
    LeaveBootCriticalSection(bootCriticalSection);
    SetDbusProperty(secureBootStatusInterface, "Status", "Success");
    return true;
}

