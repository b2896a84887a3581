// The power-cap rules that need no board: the product table, the share of
// a baseboard cap over the OAMs present, the file's record.

#include "power_cap.hpp"

#include <gtest/gtest.h>

namespace
{

using wellnessd::PowerCapOfProduct;
using wellnessd::ShareCap;

TEST(PowerCapProduct, FirstKeyFoundWins)
{
    // Each key carries a blank on both sides, so a model matches only as a whole word: " QZ700X "
    // is not found in "UBB QZ700XHF Baseboard". A name that ends in the model or runs it into the
    // word before finds no key and gives 0 watts.
    const struct
    {
        const char* name;
        uint32_t watts;
        const char* key;
    } cases[] = {
        {"UBB QZ700X Baseboard", 750, " QZ700X "},
        {"UBB QZ700XHF Baseboard", 850, " QZ700XHF "},
        {"UBB QZ725X Board", 1000, " QZ725X "},
        {"UBB QZ725DLC Board", 1200, " QZ725DLC "},
        {"UBB QZ755 Board", 1400, " QZ755 "},
        {"UBB QZ758 x", 785, " QZ758 "},
        {"UBB QZ725X", 0, ""}, // no blank after the model
        {"UBBQZ725X Board", 0, ""},
        {"", 0, ""},
    };
    for (const auto& c : cases)
    {
        // Fresh for each row, so a key left from the row before cannot pass as this one's.
        std::string key;
        EXPECT_EQ(c.watts, PowerCapOfProduct(c.name, &key)) << c.name;
        EXPECT_EQ(c.key, key) << c.name;
    }
}

TEST(PowerCapShare, OverThePresentOamsInIndexOrder)
{
    using Caps = std::array<uint32_t, 8>;
    // The total is divided by the count of set mask bits, and the remainder goes out one watt at a
    // time from the lowest OAM present. 1002 over five OAMs is 200 each with 2 left, so OAMs 0 and
    // 1 get 201. An empty mask gives all zeros, not a division by zero.
    const struct
    {
        uint32_t total;
        uint8_t mask;
        Caps caps;
    } cases[] = {
        {2600, 0xFF, {325, 325, 325, 325, 325, 325, 325, 325}},
        {3, 0xFF, {1, 1, 1, 0, 0, 0, 0, 0}},
        {8000, 0xFF, {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000}},
        // OAMs 0, 1, 2, 5 and 7.
        {1002, 0xA7, {201, 201, 200, 0, 0, 200, 0, 200}},
        {3, 0xA0, {0, 0, 0, 0, 0, 2, 0, 1}},
        {500, 0x00, {}},
        {0, 0xFF, {}},
    };
    for (const auto& c : cases)
    {
        // A uint8_t would print as a character, hence the conversion.
        EXPECT_EQ(c.caps, ShareCap(c.total, c.mask))
            << c.total << " over mask " << unsigned{c.mask};
    }
}

TEST(PowerCapRecord, LittleEndianBySlot)
{
    wellnessd::PowerCaps caps;
    // Slot n starts at byte 4n. The first four values each set one different byte of their slot,
    // so a swapped byte order shows: 0x100 in slot 1 puts its 1 in byte 5. In slot 4, 750 is
    // 0x02EE, stored as EE 02.
    caps.gpu = {1, 0x100, 0x10000, 0x1000000, 750, 1000, 0, 0xFFFFFFFF};
    caps.npm = 6000;
    caps.npmEnabled = 1;
    const auto record = wellnessd::EncodePowerCaps(caps);
    EXPECT_EQ(1, record[0]);
    EXPECT_EQ(1, record[5]);
    EXPECT_EQ(1, record[10]);
    EXPECT_EQ(1, record[15]);
    EXPECT_EQ(0xEE, record[16]);
    EXPECT_EQ(0x02, record[17]);
    EXPECT_EQ(0x70, record[32]);
    EXPECT_EQ(0x17, record[33]);
    EXPECT_EQ(1, record[36]);
    // The round trip also covers slots whose bytes are not checked above, such as 0xFFFFFFFF in
    // slot 7.
    const auto back = wellnessd::DecodePowerCaps(record);
    EXPECT_EQ(caps.gpu, back.gpu);
    EXPECT_EQ(caps.npm, back.npm);
    EXPECT_EQ(caps.npmEnabled, back.npmEnabled);
}

} // namespace
