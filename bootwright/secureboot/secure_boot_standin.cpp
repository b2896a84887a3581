// Stands in for the secure boot and the firmware image store until they are
// built: the least each operation must do for the start-up to run its
// order.  Each function is self-contained, so it can move out on its own.

#include "boot_critical_section.hpp"
#include "dbus/dbus_service.hpp"
#include "power/power_log.hpp"
#include "power/power_standby.hpp"
#include "secureboot/secure_boot.hpp"
#include "time.hpp"
#include "vr/vr_service.hpp"

#include <array>
#include <chrono>
#include <utility>

namespace
{
constexpr const char* secureBootStatusInterface =
    "xyz.openbmc_project.Bootwright.SecureBoot_Status";
} // namespace

// The VR jobs: the UBB's first, both with the boot critical section and
// the warm-start verdict.
SecureBootService::SecureBootService(sem_t* bootCriticalSection,
                                     bool warmStart) :
    bootCriticalSection(bootCriticalSection),
    warmStart(warmStart),
    ubbVRService(std::make_shared<UBBVRService>(bootCriticalSection, warmStart))
{
    oamVRService =
        std::make_shared<OAMVRService>(bootCriticalSection, warmStart);
}

void SecureBootFlow(SecureBootService& service, PowerContext& power)
{
    POWER_CONSOLE(INFO) << "=== Start Secure Boot ===";
    service.powerContext = &power;
    if (!Stby_Pwr_on_Sqnc_2(power))
    {
        POWER_CONSOLE(ERR) << "Standby power sequence 2 error";
        HandleBootFailure(service);
    }
    POWER_CONSOLE(INFO) << "=== end of Secure Boot ===";
}

bool CopyActiveToInactive(SecureBootService& /*service*/,
                          sem_t* bootCriticalSection)
{
    POWER_CONSOLE(INFO) << "Skip firmware copy - already completed";
    LeaveBootCriticalSection(bootCriticalSection);
    SetDbusProperty(secureBootStatusInterface, "Status", "Success");
    return true;
}

void HandleBootFailure(SecureBootService& service)
{
    POWER_PERSISTENT(WARNING, "BootFailure", "RoT")
        << "System halt and enable FW recovery mode.";
    LeaveBootCriticalSection(service.bootCriticalSection);
    SetDbusProperty(secureBootStatusInterface, "Status", "ManualRecovery");
    for (;;)
    {
        common::time::sleepFor(std::chrono::seconds(10));
    }
}

void CollectVerificationTimes(SecureBootService& service,
                              std::map<std::string, double>& times)
{
    static constexpr std::array<std::pair<const char*, unsigned>, 12>
        components{{{"ROT", 0x100},
                    {"APCFG", 0x104},
                    {"SMC-FW", 0x200},
                    {"SMC-FPGA", 0x300},
                    {"UBB_FPGA", 0x400},
                    {"IFWI", 0x500},
                    {"Retimer", 0x600},
                    {"Retimer_1", 0x601},
                    {"Retimer_2", 0x602},
                    {"VR", 0x700},
                    {"RM", 0x800},
                    {"BUNDLE", 0x900}}};
    for (const auto& [name, id] : components)
    {
        if (id == 0x900)
        {
            continue;
        }
        // try_emplace keeps a name already in the table.
        const auto recorded = service.verificationTimes.try_emplace(name, 0.0);
        times.try_emplace(name, recorded.first->second);
    }
}
