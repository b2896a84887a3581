/*
 * Plays back replies through a cursor that both functions share, so the input must be set before
 * the first request and stay alive until the last.
 */
#include "fuzz_replies.hpp"

#include "erotlib.hpp"

#include <cerrno>
#include <cstring>

namespace
{

const uint8_t* replies;
size_t left;

} // namespace

void setFuzzReplies(const uint8_t* data, size_t size)
{
    replies = data;
    left = size;
}

int ErotMctpSendRecv(const uint8_t*, unsigned, uint8_t* response,
                     unsigned capacity, unsigned, unsigned* length)
{
    if (left < 2)
        return -EIO;
    size_t n = replies[0] | replies[1] << 8;
    replies += 2;
    left -= 2;
    // A length beyond the input is cut: 500 with 20 left gives 20.
    n = n < left ? n : left;
    *length = static_cast<unsigned>(n);
    if (n > capacity)
        return -EIO;
    std::memcpy(response, replies, n);
    replies += n;
    left -= n;
    return 0;
}
