/*
 * Provides the low-level steps for reaching the UBB flash: binding the SPI driver, finding the
 * flash device, copying it to a file and running commands. The functions take no lock themselves;
 * callers hold spiPathLock around a whole sequence. The device is looked for after a bind, and its
 * name then gives the source for the dump.
 */
#include "secureboot/ubb_spi_path.hpp"

#include "power/power_log.hpp"
#include "process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace
{

bool writeDriverFile(const char* path)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return false;
    }
    const size_t length = std::strlen(spiControllerName);
    // The name must go out in a single write, as the driver file handles each write as a complete
    // request; a short count is a failure.
    const bool written =
        write(fd, spiControllerName, length) == static_cast<ssize_t>(length);
    close(fd);
    return written;
}

// The destination made anew: whatever stands there (a planted link too)
// is removed without being followed.
bool freshDestination(const std::string& path)
{
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
    {
        return false;
    }
    // O_EXCL makes the open fail if something appears at the path after the unlink, and mode 0600
    // limits the new file to its owner.
    const int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
             0600);
    if (fd < 0)
    {
        return false;
    }
    close(fd);
    return true;
}

bool copyRan(const std::vector<std::string>& argv)
{
    return common::process::run(argv).ok();
}

} // namespace

std::mutex& spiPathLock()
{
    // Created on first use and shared by the whole program; C++ makes this initialization
    // thread-safe.
    static std::mutex lock;
    return lock;
}

bool BindSpiController()
{
    return writeDriverFile(spiBindFile);
}

bool UnbindSpiController()
{
    return writeDriverFile(spiUnbindFile);
}

bool SpiControllerBound()
{
    std::error_code ec;
    return std::filesystem::exists(spiDriverEntry, ec);
}

std::string FindUbbFlashDevice()
{
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(spiMtdFolder, ec))
    {
        return "";
    }
    for (const auto& entry : fs::directory_iterator(spiMtdFolder, ec))
    {
        const fs::path nameFile = fs::canonical(entry.path() / "name", ec);
        // An entry without a readable name file is passed over, and the search goes on.
        if (ec)
        {
            continue;
        }
        std::ifstream in(nameFile);
        std::string line;
        if (in && std::getline(in, line) && FirstLineIs(line, ubbFlashMtdName))
        {
            return entry.path().filename().string();
        }
    }
    return "";
}

bool DumpFlash(const std::string& source, const std::string& destination,
               uint32_t size)
{
    constexpr uint32_t block = 512;
    // Whole 512-byte blocks are copied first for speed, then the rest byte by byte. For a size of
    // 1300, this copies 2 blocks (1024 bytes) and the second run adds 276 bytes at offset 1024.
    if (!freshDestination(destination) ||
        !copyRan({"dd", "if=" + source, "of=" + destination,
                  "bs=" + std::to_string(block),
                  "count=" + std::to_string(size / block)}))
    {
        POWER_CONSOLE(ERR) << "Failed to dump ifwi data";
        return false;
    }
    if (size % block == 0)
    {
        return true;
    }
    const std::string offset = std::to_string(size - size % block);
    // The same offset goes to skip and seek, so the tail lands where it belongs. With seek given,
    // dd cuts the output at that offset and keeps the blocks already written.
    if (!copyRan({"dd", "if=" + source, "of=" + destination, "bs=1",
                  "skip=" + offset, "seek=" + offset,
                  "count=" + std::to_string(size % block)}))
    {
        POWER_CONSOLE(ERR) << "Failed to dump ifwi remaining data";
        return false;
    }
    return true;
}

int RunForWaitStatus(const std::vector<std::string>& argv)
{
    const auto result = common::process::run(argv);
    if (!result.started)
    {
        // Never a valid wait status, so it marks a command that did not start. Otherwise exit code
        // 3 gives 768 and death by signal 9 gives 9.
        return -1;
    }
    if (result.exited)
    {
        return (result.exitCode & 0xFF) << 8;
    }
    return result.signal & 0x7F;
}
