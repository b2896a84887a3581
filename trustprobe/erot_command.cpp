// The common request: header, transport, reply length checks.

#include "erotlib.hpp"

#include <cstdio>
#include <cstring>

// Fills in the header itself, so callers leave the first erotHeaderLength bytes of request free
// and put their payload behind them. A zero return means only that an exchange took place: the
// device's own status is then in *pErrorCode and has to be checked as well.
int ErotSendCommand(uint8_t opcode, uint8_t* request, unsigned requestLength,
                    uint8_t* response, unsigned responseCapacity,
                    unsigned* responseLength, uint8_t* pErrorCode)
{
    if (pErrorCode == nullptr)
    {
        std::fprintf(stderr, "Missing pErrorCode\n");
        return -EINVAL;
    }
    if (request == nullptr || requestLength < erotHeaderLength)
    {
        return -EINVAL;
    }
    static constexpr uint8_t header[erotHeaderLength - 1] = {
        0x7F, 0x00, 0x00, 0x7A, 0x31, 0x00, 0x00};
    std::memcpy(request, header, sizeof header);
    request[7] = opcode;

    unsigned received = 0;
    const int r = ErotMctpSendRecv(request, requestLength, response,
                                   responseCapacity, erotTimeoutMs, &received);
    if (r != 0)
    {
        *pErrorCode = erotStatusNoReply;
        if (response != nullptr)
        {
            std::memset(response, 0, responseCapacity);
        }
        return r;
    }
    if (received <= erotHeaderLength)
    {
        std::fprintf(stderr, "Short response for opcode 0x%02x\n", opcode);
        return -EPROTO;
    }
    const uint8_t status = response[erotHeaderLength];
    // A caller that passes responseLength takes over the length check. Otherwise a reply with
    // status 0 must fill responseCapacity exactly, while a non-zero status may come in a shorter
    // reply, such as 9 bytes for a 12-byte buffer.
    if (responseLength != nullptr)
    {
        *responseLength = received;
    }
    else if (status == 0 && received != responseCapacity)
    {
        std::fprintf(stderr,
                     "Unexpected response length for opcode 0x%02x. "
                     "Expected %u, got %u\n",
                     opcode, responseCapacity, received);
        return -EPROTO;
    }
    *pErrorCode = status;
    return 0;
}
