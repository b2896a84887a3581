// The bundle check's branches for the UBB FPGA, the IFWI, the retimers and
// the firmware bundle, and the image check they share.  The VR and RM steps
// are in bundle_check_vr_rm.cpp.

#include "secureboot/bundle_check.hpp"

#include "imagestore/image_store.hpp"
#include "power/power_log.hpp"
#include "secureboot/auto_recovery.hpp"
#include "secureboot/component_ids.hpp"
#include "secureboot/ifwi_device.hpp"
#include "secureboot/retimer_device.hpp"
#include "secureboot/secure_boot.hpp"
#include "secureboot/ubb_fpga_device.hpp"

using StrategyPtr = std::shared_ptr<ImageProcessStrategy>;

// Gives the address of the service's own pointer, so CheckBundle can store through it and
// ReportPowerOnFailure can read it. Null means the id has no slot, and callers must test for that.
StrategyPtr* StrategySlot(SecureBootService& service, uint32_t componentId)
{
    switch (componentId)
    {
        case component_id::vr:
            return &service.vrStrategy;
        case component_id::ubbFpga:
            return &service.ubbFpgaStrategy;
        case component_id::retimer:
            return &service.retimerStrategy;
        case component_id::retimer1:
            return &service.retimer1Strategy;
        case component_id::retimer2:
            return &service.retimer2Strategy;
        case component_id::rm:
            return &service.rmStrategy;
        case component_id::ifwi:
            return &service.ifwiStrategy;
        case component_id::bundle:
            return &service.bundleStrategy;
        default:
            return nullptr;
    }
}

namespace
{

constexpr unsigned retimerAttempts = 3;

// The retimers each component's image serves, one bit per switch position.
uint8_t RetimerMuxSetting(uint32_t componentId)
{
    switch (componentId)
    {
        case component_id::retimer1:
            return 0x66;
        case component_id::retimer2:
            return 0x99;
        default:
            return 0xFF;
    }
}

// Auto recovery after a failed image; false (with its line) when it failed.
// The recovery renames a retimer group "Retimer" (its BKC version and flag);
// the device checks that follow keep the group's own name, which selects
// the retimers its image serves.
bool Recover(SecureBootService& service, const StrategyPtr& strategy,
             const std::string& name, uint32_t componentId)
{
    // autoRecoveryProcess takes the name by non-const reference and may rewrite it, so it gets a
    // copy.
    std::string recoveryName = name;
    // Success covers two outcomes: the backup was verified and its side selected, or the versions
    // differed and a failover flip was accepted, after which the eROT resets the board.
    if (autoRecoveryProcess(service, strategy, recoveryName, componentId))
    {
        return true;
    }
    POWER_CONSOLE(ERR) << name << " autoRecoveryProcess fail.";
    return false;
}

bool CheckIFWI(SecureBootService& service, const StrategyPtr& strategy,
               const std::string& name)
{
    if (!CheckStoredImage(service, strategy, name, component_id::ifwi))
    {
        return false;
    }
    // The side is looked up only after CheckStoredImage, because a recovery in there may have
    // switched it. A value taken earlier could still name the side that failed.
    if (!CheckAndUpdateIFWI(*strategy,
                            ComponentSide(service, component_id::ifwi),
                            service.updateOnReboot != 0))
    {
        LogDeviceFailure(name);
        return false;
    }
    LogDeviceSuccess(name);
    PowerOnComponent(service, component_id::ifwi);
    return true;
}

// A recovered UBB FPGA is powered on without a second device verification.
bool RecoverAndPowerOnUBBFPGA(SecureBootService& service,
                              const StrategyPtr& strategy,
                              const std::string& name)
{
    // A failed recovery returns before the power step, so the FPGA is not powered on from an image
    // that was neither verified nor recovered.
    if (!Recover(service, strategy, name, component_id::ubbFpga))
    {
        return false;
    }
    PowerOnComponent(service, component_id::ubbFpga);
    return true;
}

bool CheckUBBFPGA(SecureBootService& service, const StrategyPtr& strategy,
                  const std::string& name)
{
    // The post-update step comes before the header is fetched, and its failure ends the check at
    // once with no recovery attempt. Only a failed fetch or a failed image verification leads to
    // the backup.
    if (!PostUpdateUBBFPGA())
    {
        POWER_CONSOLE(ERR) << name << " Do post update UBBFPGA failed!!!";
        return false;
    }
    if (!strategy->FetchAHDR())
    {
        LogFetchFailure(name);
        return RecoverAndPowerOnUBBFPGA(service, strategy, name);
    }
    if (!VerifyUBBFPGAImage(*strategy))
    {
        LogDeviceFailure(name);
        return RecoverAndPowerOnUBBFPGA(service, strategy, name);
    }
    POWER_PERSISTENT(INFO, "SecureFWVerifySuccess", name)
        << "Verify " << name << " active device successfully.";
    // If the standby sequence fails, this call never comes back, because PowerOnUBBFPGA then halts
    // the boot. Returning true therefore implies that the power step succeeded.
    PowerOnComponent(service, component_id::ubbFpga);
    return true;
}

bool CheckRetimer(SecureBootService& service, const StrategyPtr& strategy,
                  const std::string& name, uint32_t componentId)
{
    if (!CheckStoredImage(service, strategy, name, componentId))
    {
        return false;
    }
    // Read after the stored image check, since a recovery there can flip the recorded side. The
    // comparison and the programming below then use this one value in every round.
    const uint8_t side = ComponentSide(service, componentId);
    for (unsigned n = 0; n < retimerAttempts; ++n)
    {
        // The comparison comes before any programming, so a device that already matches is powered
        // on without being rewritten.
        if (ReadRetimerConfig(*strategy, side, name))
        {
            LogDeviceSuccess(name);
            PowerOnComponent(service, componentId);
            return true;
        }
        POWER_ENTRY(WARNING, "BundleCheckFailure", "")
            << "Retimer " << n
            << " Process compare the active image and device image failed. "
               "The hash doesn't compare.";
        LogRecoveryTriggered(name);
        // The next comparison tells whether the programming took.
        UpdateRetimer(*strategy, side, RetimerMuxSetting(componentId));
    }
    POWER_CONSOLE(CRIT) << "Retimer Hash can't match after 3 times Re-Program!";
    return false;
}

// The bundle passes once its header is fetched; there is no Verify call, device check or power
// step. A failed fetch is final, as no recovery is tried.
bool CheckFirmwareBundle(const StrategyPtr& strategy, const std::string& name)
{
    if (strategy->FetchAHDR())
    {
        return true;
    }
    LogFetchFailure(name);
    return false;
}

} // namespace

void LogFetchFailure(const std::string& name)
{
    POWER_ENTRY(WARNING, "BundleCheckFailure", "")
        << "Fetch " << name << " image failed!!!";
}

void LogDeviceFailure(const std::string& name)
{
    POWER_PERSISTENT(CRIT, "Update.1.0.1.VerificationFailed", name + ",ERoT")
        << "Verify " << name << " device failed!!!";
}

void LogDeviceSuccess(const std::string& name)
{
    POWER_PERSISTENT(INFO, "SecureFWVerifySuccess", name)
        << "Verify " << name << " device successfully.";
}

// Logged at the start of autoRecoveryProcess and also before a retimer is reprogrammed, so this
// entry alone does not mean that the backup image was used.
void LogRecoveryTriggered(const std::string& name)
{
    POWER_PERSISTENT(INFO, "AutomaticRecoveryTriggered", name)
        << "Component " << name << " enters auto recovery mode.";
}

// True means that the component has a usable image, either the stored one or a recovered backup.
// Callers cannot tell which, so they must look up the side again afterwards.
bool CheckStoredImage(SecureBootService& service, const StrategyPtr& strategy,
                      const std::string& name, uint32_t componentId)
{
    // The fetch must succeed before Verify is called. Either failure goes to recovery, whose
    // result becomes the result of the whole check.
    if (!strategy->FetchAHDR())
    {
        LogFetchFailure(name);
        return Recover(service, strategy, name, componentId);
    }
    POWER_PERSISTENT(INFO, "Update.1.0.1.VerifyingAtComponent", name + ",ERoT")
        << "ERoT Starts verifying the " << name << " image.";
    if (!strategy->Verify())
    {
        POWER_PERSISTENT(CRIT, "Update.1.0.1.VerificationFailed",
                         name + ",ERoT")
            << "Verify " << name << " image failed!!!";
        return Recover(service, strategy, name, componentId);
    }
    POWER_PERSISTENT(INFO, "SecureFWVerifySuccess", name)
        << "Verify " << name << " image successfully.";
    return true;
}

bool CheckBundle(SecureBootService& service, const StrategyPtr& strategy,
                 std::string name, uint32_t componentId)
{
    // The strategy is stored before the branch runs, because a power-on failure report looks up
    // the image path through this slot. An id without a slot is skipped here and still reaches the
    // switch.
    if (StrategyPtr* slot = StrategySlot(service, componentId))
    {
        *slot = strategy;
    }
    switch (componentId)
    {
        case component_id::ifwi:
            return CheckIFWI(service, strategy, name);
        case component_id::ubbFpga:
            return CheckUBBFPGA(service, strategy, name);
        case component_id::retimer:
        case component_id::retimer1:
        case component_id::retimer2:
            return CheckRetimer(service, strategy, name, componentId);
        case component_id::rm:
            return CheckRMStep(service, strategy, name);
        case component_id::vr:
            // The VR step works from the service alone and takes neither the strategy nor the
            // name.
            return CheckVRStep(service);
        case component_id::bundle:
            return CheckFirmwareBundle(strategy, name);
        default:
            // An id without a branch passes, so BootComponent goes on to mark it as booted.
            return true;
    }
}
