#pragma once

// Bytes an MCTP exchange puts on the root of trust's SMBus, and the time
// they take there (9 bit times a byte): the physical floor of a
// root-of-trust read.

#include <algorithm>
#include <cstddef>

namespace bench::mctp
{

constexpr size_t packetOverhead = 9; // address, command .. flags, PEC
constexpr size_t packetPayload = 64;

// One message of `message` bytes, split into packets.
inline size_t wireBytes(size_t message)
{
    return message +
           packetOverhead * ((message + packetPayload - 1) / packetPayload);
}

// One request and its reply.
inline size_t exchangeBytes(size_t request, size_t reply)
{
    return wireBytes(request) + wireBytes(reply);
}

// A paged read of `total` bytes, at most `perPage` a page: a request of
// `request` bytes and a reply of `header` bytes plus the page's share each
// (one page even when there is nothing to read).
inline size_t pagedWireBytes(size_t total, size_t perPage, size_t request,
                             size_t header)
{
    size_t bytes = 0;
    size_t left = total;
    do
    {
        const size_t n = std::min(left, perPage);
        bytes += exchangeBytes(request, header + n);
        left -= n;
    } while (left > 0);
    return bytes;
}

inline double floorMs(size_t bytes, double hz)
{
    return 1e3 * 9.0 * static_cast<double>(bytes) / hz;
}

} // namespace bench::mctp
