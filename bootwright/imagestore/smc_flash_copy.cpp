/*
 * Brings the SMC's backup flash in line with the active one. CopySmcFirmware dumps both into the
 * scratch folders, compares the SHA-384 hashes of the dumps and, when they differ, erases the
 * update partitions and writes the active dump to the backup device. The folders of both sides
 * must exist beforehand, since dd does not make them. While the flash is being changed, a D-Bus
 * property tells the updater so.
 */
#include "imagestore/smc_flash_copy.hpp"

#include "imagestore/image_hash.hpp"
#include "imagestore/image_store.hpp"
#include "power/power_log.hpp"
#include "process.hpp"
#include "secureboot/secure_boot.hpp"

#include <systemd/sd-bus.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

constexpr const char* ddTool = "/usr/bin/dd";
constexpr const char* eraseTool = "/usr/sbin/flash_eraseall";
constexpr const char* activeDevice = "/dev/mtd0";
// Every transfer: 86272 blocks of 512 bytes from the device's start.
constexpr const char* blockSize = "bs=512";
// 86272 * 512 = 44171264 bytes. Both dumps and the write use this length, so the hashes compare
// equal ranges and the write puts back just what was dumped.
constexpr const char* blockCount = "count=86272";

bool ran(const std::vector<std::string>& argv)
{
    common::process::Options options;
    // Both tools are given by absolute path, so no lookup through PATH is needed.
    options.searchPath = false;
    return common::process::run(argv, options).ok();
}

bool dump(const std::string& device, const std::string& file)
{
    return ran({ddTool, "if=" + device, "of=" + file, blockSize, blockCount});
}

// The three update partitions of the backup flash, erased in this order.
bool eraseUpdatePartitions()
{
    for (const char* partition :
         {"bmc_backup_update", "smc_ahdr_update", "apcfg_update"})
    {
        // The first failure ends the loop: later partitions stay as they were, and programBackup
        // then skips the write.
        if (!ran({eraseTool, std::string("/dev/mtd/") + partition}))
        {
            POWER_CONSOLE(CRIT) << "Erase " << partition << " failed";
            return false;
        }
    }
    return true;
}

// Erases and writes the backup flash with the active dump, the updater told
// for the time it takes.
bool programBackup(const std::string& activeDump, const std::string& device)
{
    POWER_CONSOLE(INFO) << "Erase bmc_backup_update/smc_ahdr_update/"
                           "apcfg_update mtd";
    SetSMCUpdateOnGoing(true);
    bool written = false;
    if (eraseUpdatePartitions())
    {
        const std::string target = "/dev/" + device;
        POWER_CONSOLE(INFO) << "Program " << activeDump << " to " << target;
        written = ran({ddTool, "if=" + activeDump, "of=" + target, blockSize,
                       blockCount});
        if (!written)
        {
            POWER_CONSOLE(CRIT) << "Program active image to inactive failed.";
        }
    }
    // Reached after a failed erase or write as well, so the updater is not left believing that an
    // update still runs.
    SetSMCUpdateOnGoing(false);
    return written;
}

} // namespace

bool CopySmcFirmware(const BootPartitionRecord& record, SmcFlashPaths& paths)
{
    // Side 0 means A is active: the active dump is then A/smc.bin and the inactive one B/smc.bin.
    // Any other value swaps the two.
    const bool activeIsA = record.sides.at(0x200) == 0;
    const std::string scratch = std::string(scratchRoot) + "/";
    paths.activeDump = scratch + (activeIsA ? "A" : "B") + "/smc.bin";
    paths.inactiveDump = scratch + (activeIsA ? "B" : "A") + "/smc.bin";
    if (!dump(activeDevice, paths.activeDump))
    {
        POWER_CONSOLE(CRIT) << "dump active smc image failed.";
        return false;
    }
    std::string device;
    FindSmcMtdByName(smcBackupPartition, device);
    // Without a backup partition the name is empty and dd is handed the
    // folder /dev/ itself, which it cannot read.
    if (!dump("/dev/" + device, paths.inactiveDump))
    {
        POWER_CONSOLE(CRIT) << "dump inactive smc image failed.";
        return false;
    }
    uint8_t activeHash[sha384Length]{};
    uint8_t inactiveHash[sha384Length]{};
    CalculateFileSha384(paths.activeDump, activeHash);
    CalculateFileSha384(paths.inactiveDump, inactiveHash);
    // Equal hashes leave the backup flash untouched and go straight to the removal of the dumps.
    if (std::memcmp(activeHash, inactiveHash, sha384Length) != 0)
    {
        POWER_CONSOLE(INFO)
            << "Active Hash(" << BytesToHexString(activeHash, sha384Length)
            << ") Inactive Hash("
            << BytesToHexString(inactiveHash, sha384Length)
            << ") is different.";
        if (!programBackup(paths.activeDump, device))
        {
            // The dumps stay for a look at what was compared.
            return false;
        }
    }
    std::error_code ec;
    // A failed removal only sets ec, which is not looked at, so the copy still counts as done.
    std::filesystem::remove(paths.activeDump, ec);
    std::filesystem::remove(paths.inactiveDump, ec);
    return true;
}

// Makes a blocking Properties.Set call. Failures are thrown and caught within and end as a log
// line, so programBackup carries on with the flash whether or not the updater was told.
void SetSMCUpdateOnGoing(bool value)
{
    sd_bus* bus = nullptr;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    try
    {
        // The chain stops at the first failure, so a message is built only on an open bus. A "b"
        // value is passed to sd-bus as an int, hence the cast of the bool.
        if (sd_bus_default(&bus) < 0 ||
            sd_bus_message_new_method_call(
                bus, &call, "xyz.openbmc_project.Software.BMC.Updater",
                "/xyz/openbmc_project/software",
                "org.freedesktop.DBus.Properties", "Set") < 0 ||
            sd_bus_message_append(
                call, "ssv", "xyz.openbmc_project.Software.UpdateStatus",
                "SMCUpdateOnGoing", "b", static_cast<int>(value)) < 0)
        {
            throw std::runtime_error("sd_bus_message_new_method_call");
        }
        if (sd_bus_call(bus, call, 0, &error, &reply) < 0)
        {
            throw std::runtime_error(
                std::string("sd_bus_call: ") +
                (error.message != nullptr ? error.message : "no reply"));
        }
        POWER_CONSOLE(INFO)
            << "Set SMCUpdateOnGoing to " << (value ? "true" : "false");
    }
    catch (const std::exception& e)
    {
        POWER_CONSOLE(ERR) << "Failed to set SMCUpdateOnGoing property: "
                           << e.what();
    }
    // Success and failure both end here. The pointers start as null and the unref calls accept
    // null, so a failure at any step releases only what was obtained.
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_unref(bus);
}
