/*
 * Reverses the low bits of a value for a fixed set of widths, and computes a CRC-16 by handing
 * every parameter to Boost at run time.
 */
#include "crc16.hpp"

#include <boost/crc.hpp>

namespace fusewarden
{

unsigned ReflectedData(unsigned value, REFLECTED_MODE width)
{
    switch (width)
    {
        case REFLECTED_MODE::REF_4BIT:
        case REFLECTED_MODE::REF_5BIT:
        case REFLECTED_MODE::REF_6BIT:
        case REFLECTED_MODE::REF_7BIT:
        case REFLECTED_MODE::REF_8BIT:
        case REFLECTED_MODE::REF_16BIT:
        case REFLECTED_MODE::REF_32BIT:
            break;
        // Refusing other widths also keeps the final shift in range: a width of 0 would shift by
        // 32, which is undefined.
        default:
            return 0;
    }
    uint32_t reversed = 0;
    uint32_t v = value;
    for (int i = 0; i < 32; ++i)
    {
        reversed = (reversed << 1) | (v & 1U);
        v >>= 1;
    }
    // The loop mirrors all 32 bits, so the wanted ones end up on top: value 1 at width 4 becomes
    // 0x80000000, then 8.
    return reversed >> (32 - static_cast<unsigned>(width));
}

uint16_t CheckCrc16(uint16_t poly, uint16_t init, bool reflectIn,
                    bool reflectOut, uint16_t xorOut,
                    std::span<const uint8_t> data)
{
    boost::crc_basic<16> crc(poly, init, xorOut, reflectIn, reflectOut);
    crc.process_bytes(data.data(), data.size());
    return crc.checksum();
}

} // namespace fusewarden
