/*
 * Compares the CRC routines with the published check values for the input "123456789", and the bit
 * reversal with results worked out by hand for each width.
 */
#include "crc16.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace fusewarden
{
namespace
{

// The span only points into the text, so the text must outlive it; string literals do.
std::span<const uint8_t> bytesOf(std::string_view text)
{
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(BlockCrc, MatchesCrc16Umts)
{
    EXPECT_EQ(blockCrc(bytesOf("123456789")), 0xFEE8);
    EXPECT_EQ(blockCrc(bytesOf("abc")), 0xCADB);
    EXPECT_EQ(blockCrc({}), 0x0000);
}

TEST(CheckCrc16, ReflectedVariantsGiveTheirCheckValues)
{
    // CRC-16/ARC (reflected in and out) and CRC-16/IBM-SDLC.
    EXPECT_EQ(
        CheckCrc16(0x8005, 0x0000, true, true, 0x0000, bytesOf("123456789")),
        0xBB3D);
    EXPECT_EQ(
        CheckCrc16(0x1021, 0xFFFF, true, true, 0xFFFF, bytesOf("123456789")),
        0x906E);
}

struct ReflectCase
{
    unsigned value;
    unsigned width;
    unsigned expected;
};

TEST(ReflectedData, ReversesTheLowBitsOfEachWidth)
{
    // Only the low width bits are mirrored: 0x3 in 4 bits is 0011 and becomes 1100, or 0xC. Widths
    // 12 and 0 give 0 instead of a reversed value.
    const ReflectCase cases[] = {
        {0x01, 8, 0x80},       {0x0001, 16, 0x8000}, {0x3, 4, 0xC},
        {0x1, 5, 0x10},        {0x01, 6, 0x20},      {0x01, 7, 0x40},
        {0x1, 32, 0x80000000}, {0xF0, 8, 0x0F},      {0x1, 12, 0},
        {0x1, 0, 0},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(ReflectedData(c.value, static_cast<REFLECTED_MODE>(c.width)),
                  c.expected)
            << "value " << c.value << " width " << c.width;
    }
}

} // namespace
} // namespace fusewarden
