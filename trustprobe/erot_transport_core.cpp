/*
 * Sends a request over the system bus and copies the reply into the caller's buffer. A failed call
 * is repeated with a fresh call object, while a missing bus or an oversized reply ends the work at
 * once. Messages leave through the log's function pointers, and the result is 0 or a negative
 * error.
 */
#include "erot_transport_core.hpp"

#include "erotlib.hpp"
#include "mctp_call.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace erot
{

int sendRecv(const TransportLog& log, uint64_t callTimeoutUs,
             const uint8_t* pReqBuffer, unsigned requestLength,
             uint8_t* response, unsigned responseCapacity, unsigned timeoutMs,
             unsigned* responseLength)
{
    // A null request or response buffer is accepted only with a length of zero.
    if (responseLength == nullptr || (pReqBuffer == nullptr && requestLength) ||
        (response == nullptr && responseCapacity))
    {
        return -EINVAL;
    }
    // The limit comes before the narrowing: 70000 becomes 25000, where the bare cast to 16 bits
    // would give 4464.
    const auto timeout =
        static_cast<uint16_t>(std::min(timeoutMs, erotMaxTimeoutMs));
    sd_bus* bus = nullptr;
    int r = sd_bus_default_system(&bus);
    if (r < 0)
    {
        log.failure("sd_bus_default_system error: " + std::to_string(r) + " (" +
                    std::strerror(-r) + ")");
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
                                   timeout, callTimeoutUs, log.failure, &data,
                                   &size);
        if (r == 0)
        {
            *responseLength = static_cast<unsigned>(size);
            // The real length is already stored, so the caller learns it even when nothing is
            // copied.
            if (size > responseCapacity)
            {
                log.failure("RX buffer is not enough (" +
                            std::to_string(responseCapacity) +
                            log.lengthSeparator + std::to_string(size) + ")");
                r = -EIO;
            }
            else
            {
                std::memcpy(response, data, size);
            }
            break;
        }
        // The fifth failure leaves its error in r, so the retry lines run from 1/4 to 4/4.
        if (attempt == erotAttempts)
        {
            break;
        }
        log.retry("Retry eRot API (" + std::to_string(attempt) + "/" +
                  std::to_string(erotAttempts - 1) + ")");
    }
    sd_bus_unref(bus);
    return r;
}

} // namespace erot
