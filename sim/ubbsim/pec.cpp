/*
 * Works through each byte from its top bit down; from crc 0 the single byte 0x01 gives 0x07.
 */
#include "pec.hpp"

namespace ubbsim
{

uint8_t crc8(uint8_t crc, std::span<const uint8_t> bytes)
{
    for (uint8_t byte : bytes)
    {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
        {
            crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07
                                                    : crc << 1);
        }
    }
    return crc;
}

} // namespace ubbsim
