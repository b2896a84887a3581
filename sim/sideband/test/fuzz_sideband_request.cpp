// The sideband request decoder that ubbsim runs on every line a client
// sends: no crash on any input, and what it accepts survives a round trip.

#include "wire.hpp"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string line(reinterpret_cast<const char*>(data), size);
    const auto request = sideband::parseRequest(line);
    if (request)
    {
        std::string again = sideband::formatRequest(*request);
        again.pop_back();
        const auto second = sideband::parseRequest(again);
        if (!second || second->call != request->call ||
            second->oam != request->oam || second->args != request->args ||
            second->caller != request->caller)
        {
            std::abort();
        }
    }
    uint8_t bytes[8];
    (void)sideband::parseHex(line, bytes, sizeof bytes);
    return 0;
}
