#pragma once

// The SMC's own firmware flash: /dev/mtd0 holds the running firmware, the
// device of the "bmc_backup" partition the other copy.  The copy dumps
// both, and only when they differ erases the backup's update partitions and
// writes the active image over it, telling the software updater meanwhile.

#include <string>

struct BootPartitionRecord;

inline constexpr const char* smcMtdFolder =
    "/sys/devices/platform/ahb/1e620000.spi/mtd/";
inline constexpr const char* smcBackupPartition = "bmc_backup";

// Device and paths in work, for the caller's failure report.
struct SmcFlashPaths
{
    std::string activeDump;
    std::string inactiveDump;
};

// Brings the backup flash in line with /dev/mtd0; false when a dump, an
// erase or the write failed.
bool CopySmcFirmware(const BootPartitionRecord& record, SmcFlashPaths& paths);

// Sets device to the "mtdN" entry of smcMtdFolder whose name file's first
// line is name; leaves it unchanged when none is.
void FindSmcMtdByName(const std::string& name, std::string& device);
// The same over any MTD folder.
void FindMtdInFolder(const std::string& folder, const std::string& name,
                     std::string& device);

// Sets the software updater's SMCUpdateOnGoing; failures are only logged.
void SetSMCUpdateOnGoing(bool value);
