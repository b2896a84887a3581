// The standard transport: the shared core, its lines on standard output and
// the bus's own wait fixed at 25 s.

#include "erot_transport_core.hpp"
#include "erotlib.hpp"

#include <cstdio>
#include <string>

namespace
{

constexpr uint64_t busTimeoutUs = 25'000'000;

void printLine(const std::string& line)
{
    std::printf("%s\n", line.c_str());
}

constexpr erot::TransportLog standardLog{printLine, printLine, " < "};

} // namespace

int ErotMctpSendRecv(const uint8_t* pReqBuffer, unsigned requestLength,
                     uint8_t* response, unsigned responseCapacity,
                     unsigned timeoutMs, unsigned* responseLength)
{
    return erot::sendRecv(standardLog, busTimeoutUs, pReqBuffer, requestLength,
                          response, responseCapacity, timeoutMs,
                          responseLength);
}
