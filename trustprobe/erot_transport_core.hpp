#pragma once

// The steps of ErotMctpSendRecv that every program's transport shares: one
// MctpSendRecv call to busdock on the calling thread's default system-bus
// connection, up to erotAttempts attempts without a pause, a reply longer
// than the buffer refused at once.  Each program gives where its lines go.

#include <cstdint>
#include <string>

namespace erot
{

struct TransportLog
{
    // A failed step ("sd_bus_default_system error: ...", the call's steps,
    // the reply too long for the buffer).
    void (*failure)(const std::string& line);
    // "Retry eRot API (<n>/<retries>)", before each further attempt.
    void (*retry)(const std::string& line);
    // Between capacity and length in "RX buffer is not enough (...)".
    const char* lengthSeparator;
};

// ErotMctpSendRecv's contract; the bus waits up to callTimeoutUs for
// busdock's reply.
int sendRecv(const TransportLog& log, uint64_t callTimeoutUs,
             const uint8_t* pReqBuffer, unsigned requestLength,
             uint8_t* response, unsigned responseCapacity, unsigned timeoutMs,
             unsigned* responseLength);

} // namespace erot
