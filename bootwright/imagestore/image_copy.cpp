#include "imagestore/image_copy.hpp"

#include "atomic_file.hpp"
#include "boot_critical_section.hpp"
#include "dbus/dbus_service.hpp"
#include "imagestore/image_hash.hpp"
#include "imagestore/image_store.hpp"
#include "imagestore/smc_flash_copy.hpp"
#include "power/power_log.hpp"
#include "secureboot/erot_wrappers.hpp"
#include "secureboot/revocation_report.hpp"
#include "secureboot/secure_boot.hpp"
#include "secureboot/ubb_fpga_device.hpp"
#include "secureboot/ubb_spi_path.hpp"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

namespace
{

namespace fs = std::filesystem;

constexpr const char* secureBootStatusInterface =
    "xyz.openbmc_project.Bootwright.SecureBoot_Status";
constexpr const char* anchorBurnScript = "/usr/sbin/anchor-burn.sh";

using Digest = uint8_t[sha384Length];

// The pair in work, for the failure report of an exception.
struct PairInWork
{
    std::string active;
    std::string inactive;
};

// The active and inactive side letters of a component.
struct Sides
{
    const char* active;
    const char* inactive;
};

Sides sidesOf(const BootPartitionRecord& record, uint32_t componentId)
{
    return record.sides.at(componentId) == 0 ? Sides{"A", "B"}
                                             : Sides{"B", "A"};
}

std::string sidePath(const char* root, const char* side,
                     const std::string& file)
{
    return std::string(root) + "/" + side + "/" + file;
}

void logDifferent(const uint8_t* active, const uint8_t* inactive)
{
    POWER_CONSOLE(INFO) << "Active Hash("
                        << BytesToHexString(active, sha384Length)
                        << ") Inactive Hash("
                        << BytesToHexString(inactive, sha384Length)
                        << ") is different.";
}

// Digests of both files (a file that cannot be read leaves zeros); true
// only when both were made and are equal.  A digest that cannot be made is
// a difference, never a match: two unreadable files are not two equal ones.
bool sameDigests(const std::string& active, const std::string& inactive,
                 Digest& activeHash, Digest& inactiveHash)
{
    std::memset(activeHash, 0, sha384Length);
    std::memset(inactiveHash, 0, sha384Length);
    const bool activeMade = CalculateFileSha384(active, activeHash);
    const bool inactiveMade = CalculateFileSha384(inactive, inactiveHash);
    return activeMade && inactiveMade &&
           std::memcmp(activeHash, inactiveHash, sha384Length) == 0;
}

// The copy itself: the active file goes to a temporary beside the inactive
// one, flushed and renamed over it, so that a full disk, a write error or a
// power loss leaves the old backup whole.  A failure is thrown to the set's
// handler as a file-system error.
bool copyOver(const std::string& active, const std::string& inactive)
{
    POWER_CONSOLE(INFO) << "Copy " << active << " to " << inactive;
    const int err = common::copyFileAtomic(active, inactive);
    if (err != 0)
    {
        const std::error_code code(err, std::generic_category());
        POWER_CONSOLE(ERR) << "Copy to " << inactive
                           << " failed: " << code.message();
        throw fs::filesystem_error("copy", active, inactive, code);
    }
    return true;
}

// The file pair compare and copy of a stored pair.
bool copyPairIfDifferent(PairInWork& work, const std::string& active,
                         const std::string& inactive)
{
    work = {active, inactive};
    Digest activeHash, inactiveHash;
    if (sameDigests(active, inactive, activeHash, inactiveHash))
    {
        return true;
    }
    logDifferent(activeHash, inactiveHash);
    return copyOver(active, inactive);
}

bool copyStoredFiles(PairInWork& work, uint32_t componentId,
                     const BootPartitionRecord& record,
                     std::initializer_list<const char*> files)
{
    const Sides sides = sidesOf(record, componentId);
    for (const char* file : files)
    {
        if (!copyPairIfDifferent(
                work, sidePath(imageStoreRoot, sides.active, file),
                sidePath(imageStoreRoot, sides.inactive, file)))
        {
            return false;
        }
    }
    return true;
}

bool copyRetimers(PairInWork& work, const BootPartitionRecord& record)
{
    static const std::pair<uint32_t, const char*> files[] = {
        {0x600, "retimer.bin"},    {0x601, "retimer-1.bin"},
        {0x602, "retimer-2.bin"},  {0x600, "retimer.ahdr"},
        {0x601, "retimer-1.ahdr"}, {0x602, "retimer-2.ahdr"}};
    for (const auto& [componentId, file] : files)
    {
        const Sides sides = sidesOf(record, componentId);
        work = {sidePath(imageStoreRoot, sides.active, file),
                sidePath(imageStoreRoot, sides.inactive, file)};
        if (!CopyImageFileIfDifferent(work.active, work.inactive))
        {
            return false;
        }
    }
    return true;
}

void removeReadBacks(const PairInWork& work)
{
    std::error_code ec;
    fs::remove(work.active, ec);
    fs::remove(work.inactive, ec);
}

// The flash read-backs of both partitions.  A start that skipped the
// secure boot (a warm start) made none (those of earlier starts went with
// the scratch area's preparation), and a missing read-back has no digest
// to compare, so both are read here first.  False, with no
// read-back left, when they cannot be made.
bool haveUbbFpgaReadBacks(const PairInWork& work, uint8_t activeSide)
{
    std::error_code ec;
    if (fs::exists(work.active, ec) && fs::exists(work.inactive, ec))
    {
        return true;
    }
    POWER_CONSOLE(INFO) << "No UBB FPGA flash read-backs; reading both "
                           "partitions first.";
    const auto strategy = CreateImageProcessStrategy(
        BootSectionHandle{}.nonHalting(), activeSide, 0x400);
    if (strategy && strategy->FetchAHDR())
    {
        const uint32_t size = strategy->activeAhdr.verifiablePayloadSize;
        if (ReadUBBFPGA(*strategy, activeSide, size) &&
            ReadUBBFPGA(*strategy, activeSide == 0 ? 1 : 0, size))
        {
            return true;
        }
    }
    removeReadBacks(work);
    return false;
}

// The inactive UBB FPGA flash side programmed from the active read-back
// when the two differ, then the header.
bool copyUbbFpga(PairInWork& work, const BootPartitionRecord& record)
{
    const Sides sides = sidesOf(record, 0x400);
    const std::string active =
        sidePath(scratchRoot, sides.active, "ubb-fpga.bin");
    work = {active, sidePath(scratchRoot, sides.inactive, "ubb-fpga.bin")};
    if (!haveUbbFpgaReadBacks(work, record.sides.at(0x400) == 0 ? 0 : 1))
    {
        POWER_CONSOLE(CRIT)
            << "ubb-fpga copy failed: the flash could not be read back.";
        return false;
    }
    Digest activeHash, inactiveHash;
    if (!sameDigests(work.active, work.inactive, activeHash, inactiveHash))
    {
        logDifferent(activeHash, inactiveHash);
        int status = 0;
        {
            // The script drives the UBB SPI path like the read-backs do.
            std::lock_guard guard(spiPathLock());
            status =
                RunForWaitStatus({ubbFpgaBurnScript, active, sides.inactive});
        }
        if (status != 0)
        {
            POWER_CONSOLE(CRIT)
                << "ubb-fpga copy failed with return code: " << status;
            return false;
        }
        POWER_CONSOLE(INFO) << "Program " << active << " to inactive ubb-fpga.";
        POWER_PERSISTENT(INFO, "Update.1.0.1.UpdateSuccessful",
                         "UBB_FPGA," + active)
            << "Update inactive ubb-fpga successfully.";
    }
    return copyStoredFiles(work, 0x400, record, {"ubb-fpga.ahdr"});
}

// The SMC FPGA: its image judged by the digests the service holds, copied
// and programmed into the inactive device, then the header.
bool copySmcFpga(PairInWork& work, const BootPartitionRecord& record)
{
    const Sides sides = sidesOf(record, 0x300);
    const std::string active =
        sidePath(imageStoreRoot, sides.active, "smc_fpga_pldm.bin");
    work = {active,
            sidePath(imageStoreRoot, sides.inactive, "smc_fpga_pldm.bin")};
    if (record.smcFpgaActiveHash != record.smcFpgaInactiveHash)
    {
        logDifferent(record.smcFpgaActiveHash.data(),
                     record.smcFpgaInactiveHash.data());
        if (!copyOver(work.active, work.inactive))
        {
            return false;
        }
        const int status =
            RunForWaitStatus({anchorBurnScript, active, "smc-fpga-pldm"});
        if (status != 0)
        {
            POWER_CONSOLE(CRIT)
                << "smc-fpga copy to device failed with return code: "
                << status;
            return false;
        }
        POWER_CONSOLE(INFO) << "Program " << active << " to inactive smc-fpga.";
    }
    return copyStoredFiles(work, 0x300, record, {"smc_fpga_pldm.ahdr"});
}

bool copySmcFirmware(PairInWork& work, const BootPartitionRecord& record)
{
    SmcFlashPaths paths;
    const bool copied = CopySmcFirmware(record, paths);
    work = {paths.activeDump, paths.inactiveDump};
    return copied;
}

void publishStatus(int32_t autoRecoveryCount)
{
    if (autoRecoveryCount < 0)
    {
        return;
    }
    const char* status = autoRecoveryCount == 0 ? "Success"
                         : autoRecoveryCount == 1
                             ? "SingleDeviceAutorecovery"
                             : "MultipleDeviceAutorecovery";
    SetDbusProperty(secureBootStatusInterface, "Status", status);
}

// The outcome the flow already published stays: only a status still
// "InProgress" is the copy's to finish.
bool statusStillInProgress()
{
    return GetDbusProperty(secureBootStatusInterface,
                           "/xyz/openbmc_project/Bootwright",
                           "Status") == "InProgress";
}

enum class CopyMark
{
    alreadyDone,
    notDone,
};

CopyMark readCopyMark(SecureBootService& service)
{
    std::lock_guard guard(service.persistLock);
    uint16_t length = 0;
    const int status =
        RunErotSMCPersistGet(service.bootSection, &service.smcPersist,
                             sizeof(SMCPersistRecord), &length);
    if (status != 0 || length != sizeof(SMCPersistRecord))
    {
        POWER_CONSOLE(ERR)
            << " Get_SMC_Persist process error; continuing the firmware copy.";
        return CopyMark::notDone;
    }
    return (service.smcPersist.bytes[smc_persist::flagsByte] &
            smc_persist::FIRMWARE_COPY_COMPLETED) != 0
               ? CopyMark::alreadyDone
               : CopyMark::notDone;
}

void setCopyMark(SecureBootService& service)
{
    const PersistChange outcome = ChangeSMCPersist(
        service, service.bootSection, [](SMCPersistRecord& record) {
            record.bytes[smc_persist::flagsByte] |=
                smc_persist::FIRMWARE_COPY_COMPLETED;
            return true;
        });
    if (!outcome.read)
    {
        POWER_CONSOLE(ERR) << "Failed to set FIRMWARE_COPY_COMPLETED flag - "
                              "Get_SMC_Persist error.";
    }
    else if (outcome.writeStatus != 0)
    {
        // The next start copies again; this one still counts as done.
        POWER_CONSOLE(ERR) << "Failed to set FIRMWARE_COPY_COMPLETED flag - "
                              "Set_SMC_Persist status "
                           << outcome.writeStatus;
    }
    else
    {
        POWER_CONSOLE(INFO) << "Set FIRMWARE_COPY_COMPLETED flag";
    }
}

// Copies the set; false after the failure event.
bool copyWithTiming(SecureBootService& service)
{
    const auto start = std::chrono::steady_clock::now();
    POWER_CONSOLE(INFO)
        << "*** Copy Active to Inactive, if both hashes are different. ***";
    if (!CopyActiveImageSet(service.bootPartitionRecord))
    {
        POWER_PERSISTENT(CRIT, "AutoFWCopyFailure", "Active,Inactive")
            << "Failed to copy from Active to Inactive.";
        return false;
    }
    POWER_PERSISTENT(INFO, "AutoFWCopySuccess", "Active,Inactive")
        << "Success to copy from Active to Inactive.";
    setCopyMark(service);
    POWER_CONSOLE(INFO) << "*** Finish copying ***";
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    POWER_CONSOLE(INFO) << "*** Copy took "
                        << static_cast<double>(took.count()) / 1e9
                        << " sec ***";
    return true;
}

} // namespace

bool CopyImageFileIfDifferent(const std::string& activePath,
                              const std::string& inactivePath)
{
    std::error_code ec;
    if (!fs::exists(fs::status(activePath, ec)))
    {
        POWER_CONSOLE(INFO)
            << "Skipping copy because " << activePath << " does not exist.";
        if (fs::exists(fs::status(inactivePath, ec)))
        {
            POWER_CONSOLE(INFO) << "Removing " << inactivePath;
            fs::remove(inactivePath);
        }
        return true;
    }
    Digest activeHash, inactiveHash;
    if (sameDigests(activePath, inactivePath, activeHash, inactiveHash))
    {
        return true;
    }
    logDifferent(activeHash, inactiveHash);
    return copyOver(activePath, inactivePath);
}

bool CopyActiveImageSet(const BootPartitionRecord& record)
{
    PairInWork work;
    try
    {
        return copyStoredFiles(work, 0x900, record, {"fwbundle.ahdr"}) &&
               copySmcFirmware(work, record) && copyRetimers(work, record) &&
               copyStoredFiles(work, 0x800, record, {"rm.bin", "rm.ahdr"}) &&
               copyStoredFiles(work, 0x500, record,
                               {"ifwi.bin", "ifwi.ahdr"}) &&
               copyUbbFpga(work, record) && copySmcFpga(work, record);
    }
    catch (const std::exception&)
    {
        POWER_PERSISTENT(CRIT, "AutoFWCopyFailure",
                         work.active + "," + work.inactive)
            << "Failed to copy image from " << work.active << " to "
            << work.inactive << " according to BPR";
        return false;
    }
}

bool CopyActiveToInactive(SecureBootService& service,
                          sem_t* bootCriticalSection)
{
    if (readCopyMark(service) == CopyMark::alreadyDone)
    {
        POWER_CONSOLE(INFO) << "Skip firmware copy - already completed";
    }
    else if (!copyWithTiming(service))
    {
        LeaveBootCriticalSection(bootCriticalSection);
        return false;
    }
    LeaveBootCriticalSection(bootCriticalSection);
    if (statusStillInProgress())
    {
        publishStatus(service.autoRecoveryCount);
    }
    ReportErotNonFatalErrors(service);
    return true;
}
