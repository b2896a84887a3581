// Waits for a persistent partition and checks that it can be used.

#include "imagestore/image_store.hpp"
#include "power/power_log.hpp"
#include "process.hpp"
#include "time.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>

namespace
{

// A plain substring test, so the device column counts as well.
bool listedInMountTable(const std::string& path, bool& opened)
{
    // The table is opened afresh on each call, so every poll sees the mounts of that moment. The
    // flag opened lets the caller tell an unreadable table from a path that is not listed.
    std::ifstream mounts("/proc/mounts");
    opened = mounts.is_open();
    std::string line;
    while (opened && std::getline(mounts, line))
    {
        if (line.find(path) != std::string::npos)
        {
            return true;
        }
    }
    return false;
}

} // namespace

// Polls without a time limit: an unlisted path holds the caller here until it appears, and false
// comes back only when the table cannot be opened.
bool WaitForMount(const std::string& path)
{
    for (;;)
    {
        bool opened = false;
        if (listedInMountTable(path, opened))
        {
            POWER_CONSOLE(INFO) << "Partition " << path
                                << " confirmed mounted, checking access...";
            return true;
        }
        if (!opened)
        {
            POWER_CONSOLE(ERR) << "Failed to open /proc/mounts";
            return false;
        }
        common::time::sleepFor(std::chrono::seconds(10));
    }
}

// Blocks for as long as WaitForMount does, then asks for more than a table entry: stat must
// succeed and ls must be able to list the folder. The first check that fails decides the result.
bool CheckPartitionAccess(const std::string& path)
{
    if (!WaitForMount(path))
    {
        POWER_CONSOLE(ERR) << "Partition " << path << " is not mounted.";
        return false;
    }
    struct stat st{};
    if (stat(path.c_str(), &st) != 0)
    {
        POWER_CONSOLE(ERR) << "Cannot access " << path;
        return false;
    }
    if (!common::process::run({"ls", "-la", path}).ok())
    {
        POWER_CONSOLE(ERR) << "Failed to list contents of " << path;
        return false;
    }
    POWER_CONSOLE(INFO) << "Partition " << path << " confirmed accessible.";
    return true;
}
