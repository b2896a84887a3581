#include "boot_critical_section.hpp"

#include "power/power_log.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace
{

constexpr const char* shmName = "SecureShm";
// 16 bytes hold the semaphore on the controller's 32-bit SoC; a wider
// sem_t (64-bit hosts) gets the room it needs.
constexpr size_t shmSize = sizeof(sem_t) > 16 ? sizeof(sem_t) : 16;

[[noreturn]] void startFailure(const char* text)
{
    POWER_CONSOLE(CRIT) << text;
    std::exit(1);
}

} // namespace

sem_t* OpenBootCriticalSection()
{
    // No other program opens the object: one left by an earlier run is
    // replaced, and the new one is ours alone.
    shm_unlink(shmName);
    const int fd =
        shm_open(shmName, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        startFailure("Share memory open failed.");
    }
    if (ftruncate(fd, shmSize) != 0)
    {
        startFailure("Share memory truncate failed.");
    }
    void* map =
        mmap(nullptr, shmSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
    {
        startFailure("Memory Map to share memory failed.");
    }
    auto* section = static_cast<sem_t*>(map);
    if (sem_init(section, 1, 1) != 0)
    {
        startFailure("Semaphore Init failed.");
    }
    return section;
}

void EnterBootCriticalSection(sem_t* section)
{
    while (sem_wait(section) != 0 && errno == EINTR)
    {}
    POWER_CONSOLE(INFO) << "*** Enter Boot Critical Section. ***";
}

void LeaveBootCriticalSection(sem_t* section)
{
    sem_post(section);
    POWER_CONSOLE(INFO) << "*** Leave Boot Critical Section. ***";
}
