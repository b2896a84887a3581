#pragma once

#include "crc.hpp"

#include <cstdint>
#include <span>

namespace fusewarden
{

// Bit widths ReflectedData handles.
enum class REFLECTED_MODE : unsigned
{
    REF_4BIT = 4,
    REF_5BIT = 5,
    REF_6BIT = 6,
    REF_7BIT = 7,
    REF_8BIT = 8,
    REF_16BIT = 16,
    REF_32BIT = 32,
};

// The low `width` bits of value in reverse order; 0 for any other width.
unsigned ReflectedData(unsigned value, REFLECTED_MODE width);

// CRC-16 with the given parameters.
uint16_t CheckCrc16(uint16_t poly, uint16_t init, bool reflectIn,
                    bool reflectOut, uint16_t xorOut,
                    std::span<const uint8_t> data);

// The CRC the RM checks on each firmware block: CRC-16/UMTS.
inline uint16_t blockCrc(std::span<const uint8_t> block)
{
    return common::crc::crc16Umts(block);
}

} // namespace fusewarden
