// The secure boot run of one start: the skip path after a warm restart of a
// finished boot, or the full bring-up of every image-backed component.

#include "dbus/dbus_service.hpp"
#include "power/power_log.hpp"
#include "power/power_standby.hpp"
#include "secureboot/component_boot.hpp"
#include "secureboot/component_ids.hpp"
#include "secureboot/erot_reports.hpp"
#include "secureboot/erot_wrappers.hpp"
#include "secureboot/log_nv_check.hpp"
#include "secureboot/secure_boot.hpp"
#include "time.hpp"
#include "vr/rail_flash_step.hpp"
#include "vr/vr_service.hpp"

#include <chrono>
#include <future>
#include <mutex>

namespace
{

constexpr const char* secureBootStatusInterface =
    "xyz.openbmc_project.Bootwright.SecureBoot_Status";
constexpr int32_t componentFailedCode = 5;

// The finished mark of an earlier run; false (after the error line) when
// the record could not be read.
bool FinishedMarkSet(SecureBootService& service)
{
    std::lock_guard lock(service.persistLock);
    uint16_t length = 0;
    const int result =
        RunErotSMCPersistGet(service.bootSection, &service.smcPersist,
                             sizeof service.smcPersist.bytes, &length);
    if (result != 0 || length != sizeof service.smcPersist.bytes)
    {
        POWER_CONSOLE(ERR) << " Get_SMC_Persist process error.";
        return false;
    }
    return (service.smcPersist.bytes[smc_persist::flagsByte] &
            smc_persist::secureBootFinished) != 0;
}

// Secure boot already done: only the VR updates run again.
void SkipSecureBoot(SecureBootService& service)
{
    SetDbusProperty(secureBootStatusInterface, "Status", "Success");
    const uint8_t vrSide = ComponentSide(service, component_id::vr);
    if (!service.oamVRService)
    {
        POWER_CONSOLE(ERR) << "OAM VR Service initialization fail";
    }
    else
    {
        // The updates run whatever the switch files say: the jobs keep
        // the switch as the check left it.
        if (!CheckRailFlashEnabled(service))
        {
            POWER_CONSOLE(ERR) << "Read VR configuration file failed";
        }
        UBBRailFlashProcess(service);
        service.oamVRService->RunUpdate(vrSide);
        SetDbusProperty("xyz.openbmc_project.Bootwright.SecureImageInfo.VR",
                        "VRFruScanComplete", "1");
    }
    service.autoRecoveryCount = 0;
    POWER_CONSOLE(INFO) << "Skip Secure Boot";
    StartLogNvCheck(service, "Skip Secure Boot");
}

bool IsRetimer(uint32_t componentId)
{
    return componentId == component_id::retimer ||
           componentId == component_id::retimer1 ||
           componentId == component_id::retimer2;
}

// The VR, RM, IFWI and bundle tasks, each on a thread of its own at once;
// the retimers were booted before.
void StartVerifyTasks(SecureBootService& service)
{
    for (size_t i = 1; i < service.componentList.size(); ++i)
    {
        const ComponentEntry& entry = service.componentList[i];
        if (IsRetimer(entry.componentId))
        {
            POWER_CONSOLE(INFO) << "*** The component - " << entry.name
                                << " has already been verified *** ";
            continue;
        }
        service.verifyTasks.push_back(std::async(
            std::launch::async, VerifyComponent, std::ref(service), entry));
    }
}

// After OAM VRs were programmed in this boot their 3.3 V rail is cycled,
// so that they load the new configuration.
void PowerCycleProgrammedOams(SecureBootService& service)
{
    OAMVRService* oam = service.oamVRService.get();
    if (oam == nullptr || !oam->IsUpdateEnabled() || !oam->IsUpdated())
    {
        return;
    }
    POWER_CONSOLE(INFO) << "*** Start to power cycle OAM_3P3V ***";
    if (!EnableOAMRail(*service.powerContext))
    {
        POWER_CONSOLE(ERR) << "OAM 3P3V power cycle failed.";
        HandleBootFailure(service.bootSection);
    }
    POWER_CONSOLE(INFO) << "*** Finish OAM_3P3V power cycle ***";
    common::time::sleepFor(std::chrono::seconds(1));
    oam->ReadWriteCycles();
}

void RunFullSecureBoot(SecureBootService& service, PowerContext& power)
{
    POWER_CONSOLE(INFO) << "=== Start Secure Boot ===";
    PrintDebugTraceLog(service);
    service.powerContext = &power;
    BootComponent(service, "UBB_FPGA", component_id::ubbFpga);
    BootRetimers(service);
    if (!Stby_Pwr_on_Sqnc_2(power))
    {
        POWER_CONSOLE(ERR) << "Standby power sequence 2 error";
        HandleBootFailure(service.bootSection);
    }
    StartVerifyTasks(service);
    // A task reports its failure only through bootFailureCode.
    for (auto& task : service.verifyTasks)
    {
        task.wait();
    }
    PowerCycleProgrammedOams(service);
    PrintBootPartitionRecord(service.bootPartitionRecord);
    if (service.bootFailureCode == componentFailedCode)
    {
        HandleBootFailure(service.bootSection);
    }
    FinishSecureBoot(service);
}

} // namespace

void SecureBootFlow(SecureBootService& service, PowerContext& power)
{
    SetDbusProperty(secureBootStatusInterface, "Status", "InProgress");
    if (FinishedMarkSet(service))
    {
        SkipSecureBoot(service);
        return;
    }
    RunFullSecureBoot(service, power);
}
