// The JTAG controller's pulse_tck request passes its cycle count as the
// argument value, while its request number declares a 4-byte write.  FUSE
// copies declared sizes from the argument as an address, so on the
// simulated /dev/jtag0 that one request would fault in the kernel before
// the board sees it.  Here it is handed on with a pointer to the count;
// every other ioctl passes through untouched.

#include <dlfcn.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace
{

constexpr unsigned long pulseTck = 0x4004B207;

bool isJtagDevice(int fd)
{
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0)
    {
        return false;
    }
    target[n] = '\0';
    return std::strcmp(target, "/dev/jtag0") == 0;
}

using IoctlFn = int (*)(int, unsigned long, ...);

IoctlFn nextIoctl()
{
    static IoctlFn next = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
    return next;
}

} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (request == pulseTck && isJtagDevice(fd))
    {
        unsigned int count =
            static_cast<unsigned int>(reinterpret_cast<uintptr_t>(arg));
        return nextIoctl()(fd, request, &count);
    }
    return nextIoctl()(fd, request, arg);
}
