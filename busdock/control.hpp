#pragma once

// The MCTP control commands the endpoint answers itself: Set/Get Endpoint
// ID, Get Endpoint UUID, Get MCTP Version Support, Get Message Type
// Support; any other command gets "unsupported".

#include "context.hpp"

#include <cstdint>
#include <span>

namespace busdock
{

namespace control
{
inline constexpr uint8_t setEndpointId = 0x01;
inline constexpr uint8_t getEndpointId = 0x02;
inline constexpr uint8_t getEndpointUuid = 0x03;
inline constexpr uint8_t getVersionSupport = 0x04;
inline constexpr uint8_t getMessageTypeSupport = 0x05;

inline constexpr uint8_t success = 0x00;
inline constexpr uint8_t invalidData = 0x02;
inline constexpr uint8_t invalidLength = 0x03;
inline constexpr uint8_t unsupportedCommand = 0x05;
inline constexpr uint8_t typeNotSupported = 0x80;
} // namespace control

// Answers a control request (message type byte 0x00) to its source with
// tag owner 0 and the request's tag.  Returns 1 when it answered, 0 when
// the message is not one it answers (the caller broadcasts it).
int HandleControlRequest(EndpointContext& ctx, uint8_t srcAddress,
                         uint8_t srcEid, uint8_t tag,
                         std::span<const uint8_t> message);

} // namespace busdock
