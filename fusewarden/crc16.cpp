#include "crc16.hpp"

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
    return reversed >> (32 - static_cast<unsigned>(width));
}

uint16_t CheckCrc16(uint16_t poly, uint16_t init, bool reflectIn,
                    bool reflectOut, uint16_t xorOut,
                    std::span<const uint8_t> data)
{
    uint16_t crc = init;
    for (uint8_t b : data)
    {
        unsigned in =
            reflectIn ? ReflectedData(b, REFLECTED_MODE::REF_8BIT) : b;
        crc = static_cast<uint16_t>(crc ^ (in << 8));
        for (int bit = 0; bit < 8; ++bit)
        {
            crc = (crc & 0x8000U) ? static_cast<uint16_t>((crc << 1) ^ poly)
                                  : static_cast<uint16_t>(crc << 1);
        }
    }
    if (reflectOut)
    {
        crc = static_cast<uint16_t>(
            ReflectedData(crc, REFLECTED_MODE::REF_16BIT));
    }
    return static_cast<uint16_t>(crc ^ xorOut);
}

} // namespace fusewarden
