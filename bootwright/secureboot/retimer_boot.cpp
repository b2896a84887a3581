// The retimer phase of the boot: the one image for all retimers or one
// image per retimer group, whichever the in-use side holds, a pending
// manual update honoured, and a missing group image imported from the
// operator's package and programmed before its group is booted.

#include "imagestore/image_hash.hpp"
#include "imagestore/image_store.hpp"
#include "power/power_log.hpp"
#include "secureboot/auto_recovery.hpp"
#include "secureboot/component_boot.hpp"
#include "secureboot/component_ids.hpp"
#include "secureboot/retimer_device.hpp"
#include "secureboot/secure_boot.hpp"

#include <filesystem>

namespace
{

namespace fs = std::filesystem;

std::string IdText(uint32_t componentId)
{
    return ToHexString(static_cast<int32_t>(componentId));
}

std::string GroupImagePath(const SecureBootService& service,
                           uint32_t componentId, const char* extension)
{
    return std::string(imageStoreRoot) +
           (service.InUseSide == 0 ? "/A/" : "/B/") +
           RetimerNameFromComponentId(componentId) + extension;
}

void RemoveSingleImage(const RetimerImageRecord& single)
{
    std::error_code ec;
    fs::remove(single.imagePath, ec);
    fs::remove(single.ahdrPath, ec);
}

// Imports the group's image from the operator's package and programs it
// once the eROT accepts it; false when the retimer is left unbooted.
bool ProgramFromManualPackage(SecureBootService& service,
                              const std::string& name, uint32_t componentId)
{
    if (!CopyManualRetimerImage(RetimerNameFromComponentId(componentId),
                                service.InUseSide, componentId))
    {
        return false;
    }
    const auto strategy = CreateImageProcessStrategy(service, componentId);
    if (!strategy->FetchAHDR())
    {
        // The recovery names the group "Retimer"; the programming and the
        // boot step that follow keep the group's own name.
        std::string recoveryName = name;
        if (!autoRecoveryProcess(service, strategy, recoveryName, componentId))
        {
            POWER_CONSOLE(ERR) << name << " autoRecoveryProcess failed.";
            return false;
        }
    }
    else if (!strategy->Verify())
    {
        // Not programmed: the boot step's own check reports the image.
        return true;
    }
    const uint8_t muxSetting =
        componentId == component_id::retimer1 ? 0x66 : 0x99;
    UpdateRetimer(*strategy, ComponentSide(service, componentId), muxSetting);
    if (componentId == component_id::retimer2)
    {
        SetManualRetimerUpdate(false);
    }
    return true;
}

void BootRetimerGroup(SecureBootService& service, const std::string& name,
                      uint32_t componentId)
{
    const std::string id = IdText(componentId);
    const std::string bin = GroupImagePath(service, componentId, ".bin");
    const std::string ahdr = GroupImagePath(service, componentId, ".ahdr");
    POWER_CONSOLE(INFO)
        << "Verifying presence of Retimer image in SMC storage area for "
           "ComponentID: "
        << id << "\n";
    std::error_code ec;
    if (fs::exists(ahdr, ec) && fs::exists(bin, ec))
    {
        POWER_CONSOLE(INFO) << "Retimer image present for ComponentID : " << id
                            << ", ComponentName : " << name << "\n";
        BootComponent(service, name, componentId);
        return;
    }
    POWER_CONSOLE(INFO) << "Retimer image not found for ComponentID: " << id
                        << ", ComponentName: " << name;
    POWER_CONSOLE(INFO) << "Proceeding with manual image extraction and copy";
    if (ProgramFromManualPackage(service, name, componentId))
    {
        BootComponent(service, name, componentId);
    }
}

void BootSingleRetimer(SecureBootService& service, const std::string& name,
                       RetimerImageRecord& single, bool manualUpdate)
{
    const std::string id = IdText(component_id::retimer);
    if (!single.present)
    {
        POWER_CONSOLE(INFO) << "Detected Dual Retimer Config. Skip BootUp Flow "
                               "for ComponentID : "
                            << id << ", ComponentName : " << name << "\n";
        return;
    }
    if (!manualUpdate)
    {
        BootComponent(service, name, component_id::retimer);
        return;
    }
    POWER_CONSOLE(INFO) << "Detected First update with Dual Retimer SMC. Skip "
                           "BootUp Flow for ComponentID : "
                        << id << ", ComponentName : " << name << "\n";
    RemoveSingleImage(single);
    single.present = false;
}

} // namespace

void BootRetimers(SecureBootService& service)
{
    const bool manualUpdate = IsManualRetimerUpdateEnabled();
    RetimerImageRecord single = IsRetimerImagePresent(service.InUseSide);
    for (const ComponentEntry& entry : service.componentList)
    {
        const uint32_t id = entry.componentId;
        if (id == component_id::retimer)
        {
            BootSingleRetimer(service, entry.name, single, manualUpdate);
        }
        else if (id != component_id::retimer1 && id != component_id::retimer2)
        {
            continue;
        }
        else if (single.present)
        {
            POWER_CONSOLE(INFO)
                << "Detected Single Retimer Config. Skip "
                   "BootUp Flow for ComponentID : "
                << IdText(id) << ", ComponentName : " << entry.name << "\n";
        }
        else
        {
            BootRetimerGroup(service, entry.name, id);
        }
    }
}
