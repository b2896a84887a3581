// Auto recovery of a component from the backup image on the inactive side
// of the image store.  Runs on the thread of the component's bundle check;
// it writes only its own component's side, flag and strategy.

#include "secureboot/auto_recovery.hpp"

#include "imagestore/image_hash.hpp"
#include "imagestore/image_store.hpp"
#include "power/power_log.hpp"
#include "secureboot/bundle_check.hpp"
#include "secureboot/component_ids.hpp"
#include "secureboot/erot_wrappers.hpp"
#include "secureboot/secure_boot.hpp"

#include <algorithm>

namespace
{

constexpr uint32_t anyVersion = 0xFFFFFFFF;

// The lines and the digest file of one recoverable component.
struct RecoveryRow
{
    uint32_t componentId;
    const char* label; // "autoRecoveryMode <label> CurrentSWVersion = "
    const char* hashFailure;
    bool fromReadBack; // the inactive flash's read-back, not the image
};

constexpr RecoveryRow recoveryRows[] = {
    {component_id::retimer, "Retimer",
     "autoRecoveryMode Retimer CalculateHash fail", false},
    {component_id::retimer1, "Retimer_1",
     "autoRecoveryMode Retimer_1 CalculateHash fail", false},
    {component_id::retimer2, "Retimer_2",
     "autoRecoveryMode Retimer_2 CalculateHash fail", false},
    {component_id::ubbFpga, "UBBFPGA",
     "autoRecoveryMode UBB-FPGA CalculateHash fail", true},
    {component_id::rm, "RMC", "autoRecoveryMode RM CalculateHash fail", false},
    {component_id::ifwi, "IFWI", "autoRecoveryMode IFWI CalculateHash fail",
     false},
};

const RecoveryRow* FindRecoveryRow(uint32_t componentId)
{
    for (const RecoveryRow& row : recoveryRows)
    {
        if (row.componentId == componentId)
        {
            return &row;
        }
    }
    return nullptr;
}

// Version 0 (no manifest entry) for a name the manifest does not list.
uint32_t BkcVersionOf(const SecureBootService& service, const std::string& name)
{
    const auto entry = service.bkcManifestMap.find(name);
    return entry == service.bkcManifestMap.end() ? 0 : entry->second.version;
}

// The backup's digest into inactiveHash.  A digest that cannot be taken
// leaves it zero, never the last one: the eROT then refuses the backup.
void DigestBackup(ImageProcessStrategy& strategy, const RecoveryRow& row)
{
    POWER_CONSOLE(INFO) << "autoRecoveryMode " << row.label
                        << " CurrentSWVersion = "
                        << uint32_t{strategy.activeAhdr.currentSWVersion};
    POWER_CONSOLE(INFO) << "autoRecoveryMode " << row.label
                        << " inactive_CurrentSWVersion = "
                        << uint32_t{strategy.inactiveAhdr.currentSWVersion};
    if (row.fromReadBack)
    {
        POWER_CONSOLE(INFO) << "Calculate hash of inactive UBB-FPGA image";
    }
    std::fill(std::begin(strategy.inactiveHash),
              std::end(strategy.inactiveHash), 0);
    const std::string& file = row.fromReadBack ? strategy.inactiveDumpPath
                                               : strategy.inactiveImagePath;
    if (!CalculateHash(file, strategy.inactiveAhdr.verifiablePayloadSize,
                       strategy.inactiveHash))
    {
        POWER_CONSOLE(ERR) << row.hashFailure;
    }
}

// The eROT's verdict on the backup; a verified backup becomes the side the
// component boots from.
int VerifyBackup(SecureBootService& service, ImageProcessStrategy& strategy,
                 const std::string& name, uint32_t componentId)
{
    POWER_PERSISTENT(INFO, "Update.1.0.1.VerifyingAtComponent", name + ",ERoT")
        << "ERoT Starts verifying the " << name << " backup image.";
    const int status = RunErotImageVerify(
        strategy.bootSection, strategy.inactiveAhdr.componentId,
        strategy.inactiveHash,
        reinterpret_cast<const uint8_t*>(&strategy.inactiveAhdr));
    if (status != 0)
    {
        POWER_CONSOLE(ERR) << "Backup image verify failed";
        POWER_PERSISTENT(CRIT, "Update.1.0.1.VerificationFailed",
                         name + ",ERoT")
            << "Verify " << name << " backup image failed!!!";
        return auto_recovery::verifyFailed;
    }
    POWER_PERSISTENT(INFO, "SecureFWVerifySuccess", name)
        << "Backup image verify OK";
    // Every component has its entry from construction on: nothing is
    // inserted beside the other tasks' lookups.
    const auto side = service.bootPartitionRecord.sides.find(componentId);
    if (side != service.bootPartitionRecord.sides.end())
    {
        side->second = side->second == 0 ? 1 : 0;
    }
    return auto_recovery::recovered;
}

void MarkRecovered(SecureBootService& service, const std::string& name)
{
    for (ComponentEntry& entry : service.componentList)
    {
        if (entry.name == name)
        {
            entry.autoRecovered = 1;
            return;
        }
    }
}

void LogRecoveryFailure(const char* text)
{
    POWER_PERSISTENT(CRIT, "AutomaticRecoveryFailureCritical", "") << text;
}

} // namespace

int autoRecoveryMode(SecureBootService& service,
                     const std::shared_ptr<ImageProcessStrategy>& strategy,
                     std::string& name, uint32_t componentId)
{
    if (name == "Retimer_1" || name == "Retimer_2")
    {
        name = "Retimer";
    }
    const uint32_t bkc = BkcVersionOf(service, name);
    POWER_CONSOLE(INFO) << name << " BKC VERSION = 0x" << hex8(bkc);
    if (bkc == 0)
    {
        POWER_CONSOLE(INFO) << "READ BKC FALSE";
        return auto_recovery::noBkcVersion;
    }
    if (strategy->inactiveAhdr.currentSWVersion != bkc && bkc != anyVersion)
    {
        POWER_CONSOLE(ERR)
            << "Versions of failed image and backup copy are NOT the same";
        return auto_recovery::versionMismatch;
    }
    POWER_CONSOLE(INFO)
        << "Versions of failed image and backup image are the same";
    const RecoveryRow* row = FindRecoveryRow(componentId);
    if (row == nullptr)
    {
        return auto_recovery::unknownType;
    }
    DigestBackup(*strategy, *row);
    return VerifyBackup(service, *strategy, name, componentId);
}

bool autoRecoveryProcess(SecureBootService& service,
                         const std::shared_ptr<ImageProcessStrategy>& strategy,
                         std::string& name, uint32_t componentId)
{
    LogRecoveryTriggered(name);
    if (!ProcessInactiveAHDR(strategy, componentId))
    {
        LogRecoveryFailure("Failed to initialize Inactive Side");
        return false;
    }
    switch (autoRecoveryMode(service, strategy, name, componentId))
    {
        case auto_recovery::recovered:
            MarkRecovered(service, name);
            return true;
        case auto_recovery::versionMismatch:
            if (FailoverFlip(service, name, componentId) == 0)
            {
                LogRecoveryFailure("Failed to flip to the other side");
                return false;
            }
            // The eROT resets the board shortly.
            return true;
        case auto_recovery::verifyFailed:
            LogRecoveryFailure("Backup image verify failed");
            return false;
        case auto_recovery::unknownType:
            LogRecoveryFailure("Unknown firmware type");
            return false;
        default:
            LogRecoveryFailure("Read BKC false");
            return false;
    }
}
