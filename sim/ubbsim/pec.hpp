#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ubbsim
{

// SMBus packet error code: CRC-8, polynomial x^8 + x^2 + x + 1, as the
// kernel's i2c_smbus_pec.
uint8_t crc8(uint8_t crc, std::span<const uint8_t> bytes);

} // namespace ubbsim
