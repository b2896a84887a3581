#include "platform.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

namespace ubbsim
{

namespace
{

int memFd = -1;
uint32_t word = 0;

} // namespace

void openSocMemory(const std::string& path)
{
    const int fd =
        open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
             0600);
    if (fd < 0 || ftruncate(fd, socControlBase + socPageSize) != 0)
    {
        // The text is taken before close, which may overwrite errno.
        const std::string why = std::strerror(errno);
        if (fd >= 0)
        {
            close(fd);
        }
        throw std::runtime_error("cannot create " + path + ": " + why);
    }
    // An earlier file is let go once the new one has its full size, so a failed call leaves the
    // old descriptor in use.
    if (memFd >= 0)
    {
        close(memFd);
    }
    memFd = fd;
    setResetWord(0);
}

bool setResetWord(uint32_t value)
{
    if (memFd < 0)
    {
        return false;
    }
    // The SoC is little-endian, as is every machine this runs on.
    const ssize_t n = pwrite(memFd, &value, sizeof value,
                             socControlBase + socResetEventOffset);
    if (n != static_cast<ssize_t>(sizeof value))
    {
        return false;
    }
    word = value;
    return true;
}

uint32_t resetWord()
{
    return word;
}

bool readSocMemory(uint64_t address, std::vector<uint8_t>& bytes)
{
    // The range must end by 0x1E6E3000: four bytes at 0x1E6E2FFC still fit, four at 0x1E6E2FFD do
    // not.
    if (memFd < 0 || address + bytes.size() > socControlBase + socPageSize)
    {
        return false;
    }
    return pread(memFd, bytes.data(), bytes.size(),
                 static_cast<off_t>(address)) ==
           static_cast<ssize_t>(bytes.size());
}

bool writeSocMemory(uint64_t address, const std::vector<uint8_t>& bytes)
{
    if (memFd < 0 || address + bytes.size() > socControlBase + socPageSize)
    {
        return false;
    }
    const bool done = pwrite(memFd, bytes.data(), bytes.size(),
                             static_cast<off_t>(address)) ==
                      static_cast<ssize_t>(bytes.size());
    // The reset word lives in this file too.
    uint32_t w = 0;
    // Reading the word back spares working out whether the write overlapped it, even partly.
    if (pread(memFd, &w, sizeof w, socControlBase + socResetEventOffset) ==
        static_cast<ssize_t>(sizeof w))
    {
        word = w;
    }
    return done;
}

RecoveryPlan& recoveryPlan()
{
    static RecoveryPlan plan;
    return plan;
}

ToolPlan& toolPlan(const std::string& tool)
{
    static std::map<std::string, ToolPlan> plans;
    return plans[tool];
}

} // namespace ubbsim
