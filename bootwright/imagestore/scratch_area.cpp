// The scratch area of the device read-backs that the eROT verifies.  /tmp
// is writable by everyone, so nothing found there is trusted: only a real
// directory of our own is kept; anything else is removed (never followed)
// and made anew.  /tmp also outlives a restart of the program, so the UBB
// FPGA read-backs of an earlier start go: the copy compares the two
// partitions by them, and after a restart the flash may hold other images.

#include "imagestore/image_store.hpp"
#include "power/power_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace
{

std::string describe(const struct stat& st)
{
    if (S_ISLNK(st.st_mode))
    {
        return "a symbolic link";
    }
    if (S_ISREG(st.st_mode))
    {
        return "a file";
    }
    if (S_ISDIR(st.st_mode))
    {
        return "a directory of uid " + std::to_string(st.st_uid);
    }
    return "a special file";
}

// Sets 0700 on the directory at path, through a descriptor that cannot
// have followed a link.
bool restrict(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW |
                                          O_CLOEXEC);
    if (fd < 0)
    {
        return false;
    }
    struct stat st{};
    const bool ok = fstat(fd, &st) == 0 && st.st_uid == geteuid() &&
                    fchmod(fd, 0700) == 0;
    close(fd);
    return ok;
}

bool prepareFolder(const std::string& path)
{
    struct stat st{};
    if (lstat(path.c_str(), &st) == 0)
    {
        if (S_ISDIR(st.st_mode) && st.st_uid == geteuid())
        {
            return restrict(path);
        }
        POWER_CONSOLE(ERR) << "Scratch folder " << path << " was "
                           << describe(st) << "; making it anew";
        std::error_code ec;
        // remove_all removes a link itself, not what it points to.
        std::filesystem::remove_all(path, ec);
        if (ec)
        {
            POWER_CONSOLE(ERR) << "Cannot remove " << path << ": "
                               << ec.message();
            return false;
        }
    }
    if (mkdir(path.c_str(), 0700) != 0)
    {
        POWER_CONSOLE(ERR) << "Cannot make " << path << ": "
                           << std::strerror(errno);
        return false;
    }
    return restrict(path);
}

} // namespace

bool PrepareScratchArea()
{
    const std::string root = scratchRoot;
    if (!prepareFolder(root) || !prepareFolder(root + "/A") ||
        !prepareFolder(root + "/B"))
    {
        return false;
    }
    for (const char* side : {"/A/", "/B/"})
    {
        const std::string readBack = root + side + "ubb-fpga.bin";
        if (unlink(readBack.c_str()) != 0 && errno != ENOENT)
        {
            POWER_CONSOLE(ERR) << "Cannot remove " << readBack << ": "
                               << std::strerror(errno);
            return false;
        }
    }
    return true;
}
