#pragma once

#include "context.hpp"

#include <cstdint>
#include <span>

namespace busdock
{

// Cuts message into packets of at most 64 payload bytes (sequence numbers
// from 0, SOM on the first, EOM on the last) and writes them one transfer
// each.  Returns 0 when all went out (nothing is sent for an empty
// message), -1 at the first packet that failed.
int SendMctpMessage(EndpointContext& ctx, uint8_t destAddress,
                    uint8_t srcAddress, uint8_t destEid, uint8_t srcEid,
                    uint8_t tagOwner, uint8_t tag,
                    std::span<const uint8_t> message);

// Asks the bus controller to reset the bus, at most 20 times in a row
// until a request goes out again.  Caller holds the request lock.
void ResetI2CController(EndpointContext& ctx);

} // namespace busdock
