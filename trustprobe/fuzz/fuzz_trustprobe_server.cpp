// Frames as the TCP test server reads them from a client: the bytes after
// the 2-byte length, command first.  Requests the frames cause reach a
// transport that answers from the rest of the input (a 2-byte
// little-endian length and that many bytes a reply), so frames and the
// replies they lead to are both taken apart.

#include "erotlib.hpp"
#include "fuzz_replies.hpp"
#include "server.hpp"

#include <cstdio>
#include <cstring>
#include <span>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The commands print what they did; keep the fuzzer's output readable.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        return -1;
    return 0;
}

// Input: the frame's length (2 bytes, big-endian, as on the socket), the
// frame, then the replies.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t n = std::min<size_t>(data[0] << 8 | data[1], size - 2);
    setFuzzReplies(data + 2 + n, size - 2 - n);
    trustprobe::ServerContext context;
    trustprobe::processFrame(context, std::span<const uint8_t>(data + 2, n));
    return 0;
}
