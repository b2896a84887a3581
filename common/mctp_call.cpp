/*
 * Makes one D-Bus method call that carries a request to an MCTP endpoint and hands back the reply
 * bytes. Each sd-bus step runs only if the one before it succeeded; the first failure is reported
 * through the caller's function and its negative errno is returned. The Call object owns the
 * messages, so the returned data pointer is valid only while that object lives.
 */
#include "mctp_call.hpp"

#include <cerrno>
#include <cstring>

namespace common::mctp
{

// Both unref calls accept null, so a call that failed halfway is released the same way.
Call::~Call()
{
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(message);
}

namespace
{

// Expects a negative errno in rc, hence the sign change for strerror, and returns it unchanged.
int stepFailed(FailureLine failure, const char* step, int rc)
{
    failure(std::string(step) + " error: " + std::to_string(rc) + " (" +
            std::strerror(-rc) + ")");
    return rc;
}

} // namespace

int sendRecv(sd_bus* bus, Call& call, const Target& target,
             const uint8_t* request, unsigned requestLength, uint16_t timeoutMs,
             uint64_t callTimeoutUs, FailureLine failure, const void** data,
             size_t* size)
{
    // Overwrites call.message without releasing it, so each attempt needs a fresh Call.
    int r = sd_bus_message_new_method_call(
        bus, &call.message, target.service, "/xyz/openbmc_project/mctp",
        "xyz.openbmc_project.MCTP.Endpoint", "MctpSendRecv");
    if (r < 0)
        return stepFailed(failure, "sd_bus_message_new_method_call", r);
    // The appends build the signature "yyqay", so their order is part of the call.
    if ((r = sd_bus_message_append(call.message, "y", target.address)) < 0)
        return stepFailed(failure, "sd_bus_message_append I2C address", r);
    if ((r = sd_bus_message_append(call.message, "y", target.eid)) < 0)
        return stepFailed(failure, "sd_bus_message_append destination EID", r);
    if ((r = sd_bus_message_append(call.message, "q", timeoutMs)) < 0)
        return stepFailed(failure, "sd_bus_message_append timeout", r);
    if ((r = sd_bus_message_append_array(call.message, 'y', request,
                                         requestLength)) < 0)
        return stepFailed(failure, "sd_bus_message_append_array pReqBuffer", r);
    if ((r = sd_bus_call(bus, call.message, callTimeoutUs, &call.error,
                         &call.reply)) < 0)
        return stepFailed(failure, "sd_bus_call", r);
    if ((r = sd_bus_message_read_array(call.reply, 'y', data, size)) < 0)
        return stepFailed(failure, "sd_bus_message_read_array", r);
    if (*size == 0)
    {
        failure("Response length is 0");
        return -EIO;
    }
    if (*data == nullptr)
    {
        failure("Response data is NULL");
        return -EIO;
    }
    return 0;
}

} // namespace common::mctp
