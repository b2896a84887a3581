#pragma once

// The endpoint's own I2C address (discovery state on bus 1, -a, the board
// manufacturer in the FRU, or the default) and its UUID.

#include "context.hpp"

#include <cstdint>

namespace busdock
{

inline constexpr uint8_t defaultOwnAddress = 0x57;
inline constexpr uint8_t tarqOwnAddress = 0x67;
inline constexpr const char* fruEepromPath =
    "/sys/bus/i2c/devices/14-0050/eeprom";

// Seeks to offset and reads exactly count bytes; false after a message.
bool ReadEeprom(int fd, long offset, uint8_t* buffer, unsigned count);

// The address the FRU on fd calls for: 0x67 for a board made by TARQ,
// else 0x57.
uint8_t AddressFromFru(int fd);

void ChooseOwnAddress(EndpointContext& ctx, bool haveAddress, uint8_t address);

void ReadEndpointUUID(EndpointContext& ctx);

} // namespace busdock
