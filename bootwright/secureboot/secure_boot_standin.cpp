// Stands in for the secure boot and the firmware image store until they are
// built: the least each operation must do for the start-up to run its
// order.  Each function is self-contained, so it can move out on its own.

#include "boot_critical_section.hpp"
#include "dbus/dbus_service.hpp"
#include "power/power_log.hpp"
#include "power/power_standby.hpp"
#include "secureboot/component_ids.hpp"
#include "secureboot/erot_reports.hpp"
#include "secureboot/erot_wrappers.hpp"
#include "secureboot/log_nv_check.hpp"
#include "secureboot/revocation_report.hpp"
#include "secureboot/secure_boot.hpp"
#include "secureboot/secure_image_info.hpp"
#include "vr/vr_service.hpp"

#include <cstdlib>

namespace
{
constexpr const char* secureBootStatusInterface =
    "xyz.openbmc_project.Bootwright.SecureBoot_Status";
} // namespace

void SecureBootFlow(SecureBootService& service, PowerContext& power)
{
    POWER_CONSOLE(INFO) << "=== Start Secure Boot ===";
    SetDbusProperty(secureBootStatusInterface, "Status", "InProgress");
    service.powerContext = &power;
    PrintDebugTraceLog(service);
    // One retimer image or the pair, whichever the active side holds.
    const bool oneRetimerImage =
        IsRetimerImagePresent(service.InUseSide).present;
    for (const auto& entry : service.componentList)
    {
        if (OutsideRetimerConfig(entry.componentId, oneRetimerImage))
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
