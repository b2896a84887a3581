// The standard transport: one blocking MctpSendRecv call to busdock on the
// calling thread's default system-bus connection, up to five attempts.

#include "erotlib.hpp"
#include "mctp_call.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{

constexpr uint64_t busTimeoutUs = 25'000'000;

void failureLine(const std::string& line)
{
    std::printf("%s\n", line.c_str());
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
    const common::mctp::Target erot{"xyz.openbmc_project.MCTP.SMBus15",
                                    erotI2cAddress, erotEid};
    for (unsigned attempt = 1;; ++attempt)
    {
        common::mctp::Call call;
        const void* data = nullptr;
        size_t size = 0;
        r = common::mctp::sendRecv(bus, call, erot, pReqBuffer, requestLength,
                                   timeout, busTimeoutUs, failureLine, &data,
                                   &size);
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
