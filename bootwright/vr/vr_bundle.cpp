// Restores a VR bundle folder of the image store from the read-only root
// image when it is missing.  Existing files are never replaced.

#include "atomic_file.hpp"
#include "vr/vr_log.hpp"
#include "vr/vr_steps.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iomanip>
#include <system_error>

namespace fs = std::filesystem;

namespace
{

bool isDirectory(const std::string& path)
{
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// Flushes the file system that holds path, so that a renamed copy does not
// come back empty after a power loss.
std::error_code syncFileSystem(const fs::path& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
    {
        return {errno, std::generic_category()};
    }
    const std::error_code ec =
        syncfs(fd) == 0 ? std::error_code()
                        : std::error_code(errno, std::generic_category());
    close(fd);
    return ec;
}

// Recursive copy that skips what already exists; false with an error line
// when the copy fails.  The copy is built under a temporary name beside its
// place and renamed into it (never over anything found there), so that a
// folder in the store is always whole: a copy cut short leaves only the
// temporary, which the next start removes.
bool copyTree(const std::string& from, const std::string& to)
{
    std::error_code ec;
    // The side's folder may be missing as well as its vr-bundle folder.
    fs::path target(to);
    if (!target.has_filename())
    {
        target = target.parent_path();
    }
    fs::create_directories(target.parent_path(), ec);
    const fs::path building = common::temporaryPathFor(target);
    fs::copy(from, building,
             fs::copy_options::recursive | fs::copy_options::skip_existing, ec);
    if (!ec)
    {
        ec = syncFileSystem(building);
    }
    if (!ec && renameat2(AT_FDCWD, building.c_str(), AT_FDCWD, target.c_str(),
                         RENAME_NOREPLACE) != 0)
    {
        ec.assign(errno, std::generic_category());
    }
    if (ec)
    {
        VR_LINE(ERR) << "Copy of " << from << " to " << to
                     << " failed: " << ec.message();
        std::error_code ignored;
        fs::remove_all(building, ignored);
        return false;
    }
    return true;
}

} // namespace

std::string VrBundleFolder(bool sideB)
{
    return sideB ? "/var/lib/images/B/vr-bundle/"
                 : "/var/lib/images/A/vr-bundle/";
}

bool RestoreVrBundle(const std::string& folderName, bool sideB)
{
    const std::string store = VrBundleFolder(sideB);
    const std::string readOnlyStore = "/run/initramfs/ro" + store;
    if (isDirectory(store))
    {
        const std::string folder = store + folderName;
        const std::string readOnlyFolder = readOnlyStore + folderName;
        if (isDirectory(folder))
        {
            return true;
        }
        VR_LINE(INFO) << folder << " not found. Copying the directory from "
                      << readOnlyFolder;
        if (!isDirectory(readOnlyFolder))
        {
            VR_LINE(ERR) << readOnlyFolder
                         << " doesn't exists. Couldn't Initiate Copy to "
                         << folder;
            return false;
        }
        VR_LINE(INFO) << readOnlyFolder << " exists. Initiating copy to "
                      << folder;
        return copyTree(readOnlyFolder, folder);
    }
    VR_LINE(INFO) << store << " not found. Copying the directory from "
                  << readOnlyStore;
    if (!isDirectory(readOnlyStore))
    {
        VR_LINE(ERR) << std::quoted(readOnlyStore, '"', '\\')
                     << "doesn't exists. Couldn't Initiate Copy to "
                     << std::quoted(store, '"', '\\');
        return false;
    }
    VR_LINE(INFO) << readOnlyStore << " exists. Initiating copy to " << store;
    return copyTree(readOnlyStore, store);
}
