// The one way the boot stops, and the power steps of a verified component.

#include "boot_critical_section.hpp"
#include "dbus/dbus_service.hpp"
#include "imagestore/image_store.hpp"
#include "power/power_log.hpp"
#include "power/power_standby.hpp"
#include "secureboot/component_ids.hpp"
#include "secureboot/secure_boot.hpp"
#include "time.hpp"

#include <chrono>
#include <string>

// Stops the boot for good, and powers on components while resolving the flash side each one uses.
// PowerOnComponent finds the name for an id, announces it, then runs the FPGA standby sequence,
// does nothing more, or reports a failure that records the other side. ComponentSide reads that
// same record, so a reported failure changes later lookups. HandleBootFailure never returns, so
// callers must finish their logging and bookkeeping before calling it.
void HandleBootFailure(const BootSectionHandle& handle)
{
    POWER_PERSISTENT(WARNING, "BootFailure", "RoT")
        << "System halt and enable FW recovery mode.";
    // The semaphore is given up before the endless loop below; otherwise this thread would hold it
    // for as long as it sleeps.
    if (handle.semaphore != nullptr)
    {
        LeaveBootCriticalSection(handle.semaphore);
    }
    else
    {
        POWER_CONSOLE(ERR) << "No boot critical section to leave";
    }
    SetDbusProperty("xyz.openbmc_project.Bootwright.SecureBoot_Status",
                    "Status", "ManualRecovery");
    // The loop has no exit; the sleep only keeps the halted thread from spinning.
    for (;;)
    {
        common::time::sleepFor(std::chrono::seconds(10));
    }
}

bool PowerOnUBBFPGA(SecureBootService& service)
{
    const uint8_t side = ComponentSide(service, 0x400);
    POWER_CONSOLE(INFO) << "PowerOnUBBFPGA start";
    if (!Stby_Pwr_on_Sqnc_2_PreRetimer(*service.powerContext, side))
    {
        POWER_CONSOLE(ERR) << "Standby power sequence 2 error";
        // This call does not return, so the true below is reached only after a successful
        // sequence.
        HandleBootFailure(service.bootSection);
    }
    POWER_CONSOLE(INFO) << "PowerOnUBBFPGA finish";
    return true;
}

uint8_t ComponentSide(const SecureBootService& service, uint32_t componentId)
{
    const auto& sides = service.bootPartitionRecord.sides;
    // A find, not an indexing lookup, so a missing component is not inserted. With InUseSide 1, a
    // component without an entry gets 1, while one recorded as 0 gets 0.
    const auto found = sides.find(componentId);
    return static_cast<uint8_t>(found != sides.end() ? found->second
                                                     : service.InUseSide);
}

ComponentEntry ComponentEntryOf(const SecureBootService& service,
                                uint32_t componentId)
{
    for (const auto& entry : service.componentList)
    {
        if (entry.componentId == componentId)
        {
            return entry;
        }
    }
    // An id missing from the list still yields a usable entry, built from its service name and the
    // id.
    return {ServiceNameOf(componentId), componentId};
}

// Unlike PowerOnUBBFPGA, a failed sequence is returned to the caller here and does not halt the
// boot.
bool StbyPowerOn2ByCompInUse(SecureBootService& service)
{
    POWER_CONSOLE(INFO) << "StbyPowerOn2ByCompInUse start";
    const bool ok = Stby_Pwr_on_Sqnc_2(*service.powerContext);
    if (ok)
    {
        POWER_CONSOLE(INFO) << "StbyPowerOn2ByCompInUse finish";
    }
    else
    {
        POWER_CONSOLE(ERR) << "Standby power sequence 2 error";
    }
    return ok;
}

namespace
{

// A component that cannot be brought up here: the boot goes on with the
// other flash side recorded for it.  This inserts into the boot partition
// record, which the parallel tasks only look up; no task path reaches it
// (the tasks power on only the IFWI and the RM), so it runs on the main
// thread alone.
void ReportPowerOnFailure(SecureBootService& service, uint32_t componentId,
                          const std::string& name)
{
    const std::string text = "The " + name + " power on failure.";
    if (service.updateOnReboot != 0)
    {
        const auto* slot = StrategySlot(service, componentId);
        // Both levels can be null: the slot for an id that has none, and the pointer in it while
        // no strategy is stored. The path is then empty and the log arguments start with the
        // comma.
        const std::string path = slot != nullptr && *slot != nullptr
                                     ? (*slot)->activeImagePath
                                     : std::string();
        POWER_PERSISTENT(CRIT, "Update.1.0.1.ActivateFailed", path + "," + name)
            << text;
    }
    POWER_PERSISTENT(CRIT, "ResourceEvent.1.2.1.ResourceSelfTestFailed",
                     name + " secure boot failure")
        << text;
    // The new side is the opposite of InUseSide, not of the component's earlier entry: 0 gives 1,
    // anything else gives 0. Repeated failures therefore do not toggle it back.
    service.bootPartitionRecord.sides[componentId] =
        service.InUseSide == 0 ? 1 : 0;
}

} // namespace

void PowerOnComponent(SecureBootService& service, uint32_t componentId)
{
    std::string name;
    for (const auto& entry : service.componentList)
    {
        if (entry.componentId == componentId)
        {
            name = entry.name;
            break;
        }
    }
    // An id that is not in the list only loses the announcement; the switch below still runs for
    // it.
    if (!name.empty())
    {
        POWER_PERSISTENT(INFO, "ResourceEvent.1.2.1.ResourcePoweringOn", name)
            << "The component " << name << " is powering on.";
    }
    switch (componentId)
    {
        case component_id::ubbFpga:
            PowerOnUBBFPGA(service);
            break;
        // These components need no power step here, so the announcement above is all they get.
        case component_id::ifwi:
        case component_id::retimer:
        case component_id::retimer1:
        case component_id::retimer2:
        case component_id::vr:
        case component_id::rm:
            break;
        default:
            ReportPowerOnFailure(service, componentId, name);
            break;
    }
}
