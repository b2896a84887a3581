#pragma once

// One request and its response: what MctpSendRecv does under the request
// lock.

#include "context.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace busdock
{

// Sends request to the endpoint with the next tag (tag owner 1) and waits
// up to timeoutMs for the response of the same tag and message type from
// it.  Returns the response, or an empty vector on any failure (after
// which the bus controller has been reset).
std::vector<uint8_t> SendRecv(EndpointContext& ctx, uint8_t destAddress,
                              uint8_t destEid, uint16_t timeoutMs,
                              std::span<const uint8_t> request);

} // namespace busdock
