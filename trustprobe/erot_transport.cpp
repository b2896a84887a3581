// The standard transport: one blocking MctpSendRecv call to busdock on the
// calling thread's default system-bus connection, up to five attempts.

#include "erotlib.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace
{

constexpr uint64_t busTimeoutUs = 25'000'000;

struct Attempt
{
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;

    ~Attempt()
    {
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(call);
    }
};

int fail(const char* step, int r)
{
    std::printf("%s error: %d (%s)\n", step, r, std::strerror(-r));
    return r;
}

// One attempt; on success data/size point into attempt.reply.
int sendOnce(sd_bus* bus, Attempt& a, const uint8_t* request,
             unsigned requestLength, uint16_t timeoutMs, const void** data,
             size_t* size)
{
    int r = sd_bus_message_new_method_call(
        bus, &a.call, "xyz.openbmc_project.MCTP.SMBus15",
        "/xyz/openbmc_project/mctp", "xyz.openbmc_project.MCTP.Endpoint",
        "MctpSendRecv");
    if (r < 0)
        return fail("sd_bus_message_new_method_call", r);
    if ((r = sd_bus_message_append(a.call, "y", erotI2cAddress)) < 0)
        return fail("sd_bus_message_append I2C address", r);
    if ((r = sd_bus_message_append(a.call, "y", erotEid)) < 0)
        return fail("sd_bus_message_append destination EID", r);
    if ((r = sd_bus_message_append(a.call, "q", timeoutMs)) < 0)
        return fail("sd_bus_message_append timeout", r);
    if ((r = sd_bus_message_append_array(a.call, 'y', request, requestLength)) <
        0)
        return fail("sd_bus_message_append_array pReqBuffer", r);
    if ((r = sd_bus_call(bus, a.call, busTimeoutUs, &a.error, &a.reply)) < 0)
        return fail("sd_bus_call", r);
    if ((r = sd_bus_message_read_array(a.reply, 'y', data, size)) < 0)
        return fail("sd_bus_message_read_array", r);
    if (*size == 0)
    {
        std::printf("Response length is 0\n");
        return -EIO;
    }
    if (*data == nullptr)
    {
        std::printf("Response data is NULL\n");
        return -EIO;
    }
    return 0;
}

} // namespace

int ErotMctpSendRecv(const uint8_t* pReqBuffer, unsigned requestLength,
                     uint8_t* response, unsigned responseCapacity,
                     unsigned timeoutMs, unsigned* responseLength)
{
    if (responseLength == nullptr || (pReqBuffer == nullptr && requestLength) ||
        (response == nullptr && responseCapacity))
    {
        return -EINVAL;
    }
    const auto timeout =
        static_cast<uint16_t>(std::min(timeoutMs, erotMaxTimeoutMs));
    sd_bus* bus = nullptr;
    int r = sd_bus_default_system(&bus);
    if (r < 0)
    {
        std::printf("sd_bus_default_system error: %d (%s)\n", r,
                    std::strerror(-r));
        return r;
    }
    for (unsigned attempt = 1;; ++attempt)
    {
        Attempt a;
        const void* data = nullptr;
        size_t size = 0;
        r = sendOnce(bus, a, pReqBuffer, requestLength, timeout, &data, &size);
        if (r == 0)
        {
            *responseLength = static_cast<unsigned>(size);
            if (size > responseCapacity)
            {
                std::printf("RX buffer is not enough (%u < %zu)\n",
                            responseCapacity, size);
                r = -EIO;
            }
            else
            {
                std::memcpy(response, data, size);
            }
            break;
        }
        if (attempt == erotAttempts)
        {
            break;
        }
        std::printf("Retry eRot API (%u/%u)\n", attempt, erotAttempts - 1);
    }
    sd_bus_unref(bus);
    return r;
}
