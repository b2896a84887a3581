#pragma once

// The receive path: checks one packet, reassembles messages and hands each
// complete one to the control responder, to the waiting MctpSendRecv call,
// or to the broadcast.

#include "context.hpp"

#include <span>

namespace busdock
{

// Handles one packet as the slave queue delivered it (address byte first,
// PEC last).  Bad packets are dropped with a message.
void HandlePacket(EndpointContext& ctx, std::span<const uint8_t> packet);

// Reads one packet from the slave queue file and handles it; always 0.
int HandleSlaveMessage(EndpointContext& ctx);

} // namespace busdock
