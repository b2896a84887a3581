// The FRU EEPROM as the own-address choice reads it: common header,
// board info area and its manufacturer field.  The input is the EEPROM's
// content, served from a memory file as the sysfs file serves it.

#include "log.hpp"
#include "own_address.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{

int eeprom()
{
    static const int fd = [] {
        busdock::setLogSink([](const std::string&) {});
        const int f = memfd_create("fru-eeprom", MFD_CLOEXEC);
        if (f < 0)
            std::abort();
        return f;
    }();
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int fd = eeprom();
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    const uint8_t address = busdock::AddressFromFru(fd);
    if (address != busdock::defaultOwnAddress &&
        address != busdock::tarqOwnAddress)
        std::abort();
    return 0;
}
