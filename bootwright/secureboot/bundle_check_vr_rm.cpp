// The VR step and the RM check of the bundle check.  They run on two of the
// parallel verification tasks and are ordered: the RM's hash checks and
// updates never overlap the VR power steps and programming.

#include "dbus/dbus_service.hpp"
#include "imagestore/image_store.hpp"
#include "power/power_base.hpp"
#include "power/power_log.hpp"
#include "secureboot/bundle_check.hpp"
#include "secureboot/component_ids.hpp"
#include "secureboot/rm_device.hpp"
#include "secureboot/secure_boot.hpp"
#include "time.hpp"
#include "vr/rail_flash_step.hpp"
#include "vr/vr_service.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace
{

using StrategyPtr = std::shared_ptr<ImageProcessStrategy>;

constexpr unsigned rmAttempts = 3;
constexpr auto rmUpdatePause = std::chrono::seconds(2);
constexpr const char* vrInterface =
    "xyz.openbmc_project.Bootwright.SecureImageInfo.VR";

// The VR step holds vrRmMutex for its whole run; the RM check waits on
// vrRmCondition until vrStepDone, then holds the mutex to its end.
std::mutex vrRmMutex;
std::condition_variable vrRmCondition;
bool vrStepDone = false;

// Ends the VR step on every way out, a failed power step included, so
// that a waiting RM check is always released.  Declared after the lock,
// it runs while the mutex is still held.
struct VRStepEnd
{
    VRStepEnd() = default;
    VRStepEnd(const VRStepEnd&) = delete;
    VRStepEnd& operator=(const VRStepEnd&) = delete;
    ~VRStepEnd()
    {
        vrStepDone = true;
        vrRmCondition.notify_one();
    }
};

void AnnounceVRWorkDone()
{
    SetDbusProperty(vrInterface, "VRFruScanComplete", "1");
}

// The RM image of the side the boot partition record names, and its
// version text.
struct RMImage
{
    std::string path;
    std::string version;
};

RMImage BootSideRMImage(const SecureBootService& service,
                        const ImageProcessStrategy& strategy)
{
    const bool ownSide =
        ComponentSide(service, component_id::rm) == strategy.activeSide;
    const AHDR& header = ownSide ? strategy.activeAhdr : strategy.inactiveAhdr;
    return {ownSide ? strategy.activeImagePath : strategy.inactiveImagePath,
            "0x" + hex8(header.currentSWVersion)};
}

void AnnounceRMRepair(const SecureBootService& service)
{
    if (service.updateOnReboot != 0)
    {
        POWER_CONSOLE(INFO) << "Update RM (updateOnReboot=true)";
        return;
    }
    POWER_ENTRY(WARNING, "BundleCheckFailure", "")
        << "One or more of the RM hash does not match with the RM in SMC "
           "storage. Updating RM with image in active SMC parition";
    LogRecoveryTriggered("RM");
}

void UpdateRMDevices(SecureBootService& service, const RMImage& image)
{
    const std::string args = "RM," + image.version;
    if (UpdateRMC(service, image.path))
    {
        POWER_PERSISTENT(INFO, "FirmwareUpdateCompleted", args)
            << "Update RMC device successfully.";
    }
    else
    {
        POWER_PERSISTENT(WARNING, "FirmwareUpdateFailed", args)
            << "Failed to update RMC device.";
    }
}

// The check-and-update rounds, under vrRmMutex.
bool MatchRMDevices(SecureBootService& service, const RMImage& image)
{
    for (unsigned n = 0; n < rmAttempts; ++n)
    {
        if (CheckRMHash(image.path))
        {
            POWER_CONSOLE(INFO) << "Verify RM SHA256 success, skip update RM.";
            return true;
        }
        POWER_CONSOLE(INFO) << "RM retries the " << n << " time update.";
        if (n == 0)
        {
            AnnounceRMRepair(service);
        }
        UpdateRMDevices(service, image);
        common::time::sleepFor(rmUpdatePause);
    }
    POWER_CONSOLE(CRIT) << "RM Hash can't match after " << rmAttempts
                        << " times Re-Program!";
    return false;
}

} // namespace

bool CheckVRStep(SecureBootService& service)
{
    std::lock_guard lock(vrRmMutex);
    const VRStepEnd end;
    if (!CheckRailFlashEnabled(service))
    {
        POWER_CONSOLE(INFO) << "Read VR enable/disable failed, disable VR "
                               "update";
        AnnounceVRWorkDone();
        return true;
    }
    const uint8_t side = ComponentSide(service, component_id::vr);
    if (!PowerOnForRailFlash(*service.powerContext))
    {
        POWER_CONSOLE(ERR) << "VR VRComponentInit failed";
        return false;
    }
    if (service.oamVRService)
    {
        service.oamVRService->RunUpdate(side);
    }
    if (!DisableUBBHotswapsForVR(*service.powerContext))
    {
        POWER_CONSOLE(ERR) << "VR VRComponentDeInit failed";
        return false;
    }
    AnnounceVRWorkDone();
    return true;
}

bool CheckRMStep(SecureBootService& service, const StrategyPtr& strategy,
                 const std::string& name)
{
    if (!CheckStoredImage(service, strategy, name, component_id::rm))
    {
        return false;
    }
    const RMImage image = BootSideRMImage(service, *strategy);
    bool matched = false;
    {
        std::unique_lock lock(vrRmMutex);
        vrRmCondition.wait(lock, [] { return vrStepDone; });
        matched = MatchRMDevices(service, image);
    }
    vrRmCondition.notify_one();
    if (matched)
    {
        PowerOnComponent(service, component_id::rm);
    }
    return matched;
}
