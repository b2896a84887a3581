/*
 * Keeps the four discovery bytes in a small fixed-size file. Reading accepts the file only if all
 * four bytes arrive, and writing goes through the atomic file helper. Both sides use the same byte
 * order: bus owner address, bus owner EID, own address, own EID.
 */
#include "discovery_state.hpp"

#include "atomic_file.hpp"
#include "log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace busdock
{

namespace
{
constexpr size_t stateSize = 4;
} // namespace

std::optional<DiscoveryState> ReadDiscoveryState(const std::string& path)
{
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
    {
        logLine("Failed to open cached MCTP discovery state file %s",
                path.c_str());
        return std::nullopt;
    }
    uint8_t bytes[stateSize] = {};
    size_t got = 0;
    // A read may be short or interrupted, so it repeats until four bytes are in. A 2-byte file
    // ends with got at 2 and yields nullopt; bytes past the fourth are ignored.
    while (got < stateSize)
    {
        ssize_t n = read(fd, bytes + got, stateSize - got);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got != stateSize)
    {
        logLine("Wrong size of read data. Expected %zu, read %zu", stateSize,
                got);
        return std::nullopt;
    }
    return DiscoveryState{bytes[0], bytes[1], bytes[2], bytes[3]};
}

bool WriteDiscoveryState(const std::string& path, const DiscoveryState& state)
{
    const char bytes[stateSize] = {static_cast<char>(state.busOwnerAddress),
                                   static_cast<char>(state.busOwnerEid),
                                   static_cast<char>(state.ownAddress),
                                   static_cast<char>(state.ownEid)};
    // The length is passed explicitly because the array has no terminator and any byte may be
    // zero.
    const int err =
        common::writeFileAtomic(path, std::string_view(bytes, stateSize), 0644);
    if (err != 0)
    {
        logLine("Failed to write cached MCTP discovery state file %s (error "
                "%d: %s)",
                path.c_str(), err, std::strerror(err));
        return false;
    }
    return true;
}

} // namespace busdock
