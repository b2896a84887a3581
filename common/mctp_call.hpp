#pragma once

// One MctpSendRecv call to busdock's endpoint object on an sd-bus
// connection: the request goes out as a byte array, the reply's bytes stay
// in the call's reply message.  The root-of-trust transports of several
// programs build their retries on it.

#include <systemd/sd-bus.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace common::mctp
{

// Released when the call goes out of scope.
struct Call
{
    sd_bus_message* message = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error{}; // SD_BUS_ERROR_NULL

    Call() = default;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call();
};

struct Target
{
    const char* service; // e.g. "xyz.openbmc_project.MCTP.SMBus15"
    uint8_t address;
    uint8_t eid;
};

// Where a failed step's line goes ("<step> error: <rc> (<text>)",
// "Response length is 0", "Response data is NULL").
using FailureLine = void (*)(const std::string& line);

// One attempt.  The endpoint waits up to timeoutMs for the device, the bus
// up to callTimeoutUs for the endpoint.  0 with data/size pointing into
// call.reply, or a negative errno (-EIO for an empty reply).
int sendRecv(sd_bus* bus, Call& call, const Target& target,
             const uint8_t* request, unsigned requestLength, uint16_t timeoutMs,
             uint64_t callTimeoutUs, FailureLine failure, const void** data,
             size_t* size);

} // namespace common::mctp
