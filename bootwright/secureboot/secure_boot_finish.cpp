// The end of a full secure boot: the boot result told to the eROT with the
// anti-rollback choice, the auto-recovery outcome published, the
// update-on-reboot request cleared and the run marked as finished.

#include "dbus/dbus_service.hpp"
#include "power/power_log.hpp"
#include "secureboot/erot_reports.hpp"
#include "secureboot/erot_wrappers.hpp"
#include "secureboot/log_nv_check.hpp"
#include "secureboot/revocation_report.hpp"
#include "secureboot/secure_boot.hpp"

#include <algorithm>

namespace
{

constexpr const char* secureBootStatusInterface =
    "xyz.openbmc_project.Bootwright.SecureBoot_Status";

// The eROT's automatic anti-rollback commit; only asked about when an
// update waits to be applied.  Off when it cannot be read.
bool AutoArbCommitOn(SecureBootService& service)
{
    if (service.updateOnReboot == 0)
    {
        return false;
    }
    uint8_t enabled = 0;
    if (RunErotGetAutoARBCommit(service.bootSection, &enabled) != 0)
    {
        POWER_CONSOLE(ERR)
            << "Get Auto ARB Commit failed! Disable Auto ARB Commit.";
        return false;
    }
    return enabled != 0;
}

// The switch has done its work for this boot: off again, then the SVN
// revocation the commit may have caused.
void DisableAutoArbCommit(SecureBootService& service)
{
    if (RunErotSetAutoARBCommit(service.bootSection, 0) == 0)
    {
        POWER_CONSOLE(INFO) << "Auto_ARB_Commit is set to disabled";
    }
    else
    {
        POWER_CONSOLE(INFO) << "Failed to set Auto_ARB_Commit to disabled";
    }
    ReportSvnRevocation(service);
}

void PublishAutoRecoveries(SecureBootService& service)
{
    service.autoRecoveryCount = static_cast<int32_t>(std::count_if(
        service.componentList.begin(), service.componentList.end(),
        [](const ComponentEntry& entry) { return entry.autoRecovered != 0; }));
    if (service.autoRecoveryCount == 1)
    {
        SetDbusProperty(secureBootStatusInterface, "Status",
                        "SingleDeviceAutorecovery");
    }
    else if (service.autoRecoveryCount > 1)
    {
        SetDbusProperty(secureBootStatusInterface, "Status",
                        "MultipleDeviceAutorecovery");
    }
}

// Without the mark a later warm start runs the full secure boot again.
void MarkSecureBootFinished(SecureBootService& service)
{
    const PersistChange outcome = ChangeSMCPersist(
        service, service.bootSection, [](SMCPersistRecord& record) {
            record.bytes[smc_persist::flagsByte] |=
                smc_persist::secureBootFinished;
            return true;
        });
    if (!outcome.read)
    {
        POWER_CONSOLE(ERR) << " Get_SMC_Persist process error.";
    }
}

} // namespace

void FinishSecureBoot(SecureBootService& service)
{
    const bool autoArb = AutoArbCommitOn(service);
    uint8_t deferArb = 1;
    if (autoArb)
    {
        POWER_CONSOLE(INFO)
            << "Set SignalBootStatus to SIGNAL_BOOT_SUCCESS_SUCCESS_ARB";
        deferArb = 0;
    }
    else
    {
        POWER_CONSOLE(INFO)
            << "Set SignalBootStatus to SIGNAL_BOOT_SUCCESS_SUCCESS_DEFER_ARB";
    }
    if (RunErotSignalBootSuccess(service.bootSection, deferArb) == 0)
    {
        StartLogNvCheck(service, "Secure boot success.");
        if (autoArb)
        {
            DisableAutoArbCommit(service);
        }
        PublishAutoRecoveries(service);
    }
    else
    {
        POWER_PERSISTENT(WARNING, "BootFailure", "Secure")
            << "Secure boot failure.";
        SetDbusProperty(secureBootStatusInterface, "Status", "Fail");
    }
    if (service.updateOnReboot != 0)
    {
        POWER_CONSOLE(INFO) << "Clear updateOnReboot";
        RunErotSelectActiveFlash(service.bootSection,
                                 service.InUseSide != 0 ? 1 : 0, 0);
    }
    MarkSecureBootFinished(service);
    ReportRevocationState(service);
    POWER_CONSOLE(INFO) << "Print DebugTraceLog again.";
    PrintDebugTraceLog(service);
    POWER_CONSOLE(INFO) << "=== end of Secure Boot ===";
}
