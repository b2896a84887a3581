// The MPS configuration file as the MP286x and MP9941 jobs read it.

#include "mps_config.hpp"

#include <gtest/gtest.h>

namespace
{

using namespace rf::mps;

// Checks how the text of a configuration file becomes register writes and identification values.
// parseRegisterLines() reads the lines up to "END" into records, and writeBytes() turns one record
// into the bytes to send, in an order set by its mode. parseIdentification() works on the same
// kind of text by key, with one key table for each device family, and crc() joins the two CRC
// lines. A malformed number gives an error that names its line, counted from 1.
TEST(MpsRegisterLines, FieldsPersistFromTheLineBefore)
{
    // Fields go by position: page second, register third, value sixth, mode eighth; a ninth is
    // ignored. A field that a line lacks keeps the value of the line before, so the line with
    // three fields changes page and register but still writes 0190 in mode 2. The zz after END
    // would be an error if it were read.
    auto parsed = parseRegisterLines("1 00 21 VOUT 2 0190 RW 2\n"
                                     "\n"
                                     "2 01 D0\n"
                                     "3 02 D1 TRIM 1 5A RW B2 extra\n"
                                     "END\n"
                                     "4 00 zz not a register line\n");
    ASSERT_FALSE(parsed.error);
    ASSERT_EQ(parsed.lines.size(), 4U);
    auto is = [](const RegisterLine& l, uint16_t page, uint16_t reg,
                 uint32_t value, const char* mode) {
        return l.page == page && l.reg == reg && l.value == value &&
               l.mode == mode;
    };
    EXPECT_TRUE(is(parsed.lines[0], 0, 0x21, 0x190, "2"));
    EXPECT_TRUE(is(parsed.lines[1], 0, 0x21, 0x190, "2")); // blank: again
    EXPECT_TRUE(is(parsed.lines[2], 1, 0xD0, 0x190, "2")); // 3 fields
    EXPECT_TRUE(is(parsed.lines[3], 2, 0xD1, 0x5A, "B2"));
}

TEST(MpsRegisterLines, NumbersMustBeHexadecimalOfTheirWidth)
{
    // The third text fails at its second line, and the good first line is discarded with it. A
    // blank line repeats its predecessor, so as the first line of a file it is an error itself.
    const std::vector<std::pair<std::string, size_t>> bad = {
        {"1 00 21 VOUT 2 ZZ RW 2\n", 1},
        {"1 0G 21 VOUT 2 0190 RW 2\n", 1},
        {"1 00 21 VOUT 2 0190 RW 2\n1 10000 21\n", 2}, // page over 16 bits
        {"1 00 21 VOUT 2 100000000 RW 1\n", 1},        // value over 32
        {"\n1 00 21\n", 1},                            // nothing to repeat yet
    };
    for (const auto& [text, line] : bad)
    {
        auto parsed = parseRegisterLines(text);
        ASSERT_TRUE(parsed.error) << text;
        EXPECT_EQ(parsed.error->line, line) << text;
        EXPECT_TRUE(parsed.lines.empty());
    }
    EXPECT_TRUE(parseRegisterLines("END\n").lines.empty());
}

TEST(MpsRegisterLines, WriteBytesByMode)
{
    // Modes 1 and 2 send the low byte first, mode 3 sends three bytes with the high one first, and
    // B2 puts the byte count 02 in front of a low-first word. Mode 1 is given 0x1234 and drops the
    // upper byte.
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> cases = {
        {"1", {0x34}},
        {"2", {0x34, 0x12}},
        {"3", {0x12, 0x34, 0x56}},
        {"B2", {0x02, 0x56, 0x34}},
    };
    for (const auto& [mode, bytes] : cases)
    {
        const uint32_t value = mode == "3"    ? 0x123456
                               : mode == "B2" ? 0x3456
                                              : 0x1234;
        auto written = writeBytes({0, 0x21, value, mode});
        ASSERT_TRUE(written) << mode;
        EXPECT_EQ(*written, bytes) << mode;
    }
    // An unknown mode gives no bytes rather than a default width, and the case of the letter
    // counts.
    EXPECT_FALSE(writeBytes({0, 0x21, 0x12, "4"}));
    EXPECT_FALSE(writeBytes({0, 0x21, 0x12, "b2"}));
}

struct IdCase
{
    const char* name;
    std::string text;
    // Holds just the keys that were found; the CRC lines are not entered here.
    std::map<std::string, uint32_t, std::less<>> values;
    // CRC_USER is the upper half and CRC_MULTI the lower, 0x8DC5 and 0x4626 giving 0x8DC54626. A
    // missing half counts as 0.
    uint32_t crc;
};

class Mp286xIdentification : public ::testing::TestWithParam<IdCase>
{};

TEST_P(Mp286xIdentification, ReadsEachKeyAtItsColumn)
{
    auto id = parseIdentification(GetParam().text, mp286xKeys);
    ASSERT_FALSE(id.error);
    EXPECT_EQ(id.values, GetParam().values);
    EXPECT_EQ(id.crc(), GetParam().crc);
}

// END does not stop this parser, as the IDs may follow it. Each key has a width in digits, so 6299
// is cut to 0x62. A line with two keys counts for the one that comes first in the table.
INSTANTIATE_TEST_SUITE_P(
    Files, Mp286xIdentification,
    ::testing::Values(
        IdCase{"AllKeys",
               "END\nMFR ID  4D5053\nIC Device ID  62\nI2C Address  42\n"
               "CRC_USER\t8DC5\nCRC_MULTI\t4626\n",
               {{"MFR ID", 0x4D5053},
                {"IC Device ID", 0x62},
                {"I2C Address", 0x42}},
               0x8DC54626},
        IdCase{"WidthCutsTheValue",
               "IC Device ID  6299\n",
               {{"IC Device ID", 0x62}},
               0},
        IdCase{"LaterLineOverrides",
               "I2C Address  40\nI2C Address  41\n",
               {{"I2C Address", 0x41}},
               0},
        IdCase{"LineEndingBeforeTheValueIsPassedOver", "MFR ID \n", {}, 0},
        IdCase{"FirstKeyOfTheTableWins",
               "MFR ID  12 I2C Address\n",
               {{"MFR ID", 0x12}},
               0},
        IdCase{"CrcNeedsATabAndUpperCaseDigits",
               "CRC_USER 1234\nCRC_MULTI\tabcd\nCRC_USER\t00FF\n",
               {},
               0x00FF0000},
        IdCase{"CrcKeepsItsLow16Bits", "CRC_MULTI\t123456\n", {}, 0x3456}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Mp9941Identification, FourDigitsOfEachId)
{
    // The same key "Vendor ID" is limited to four digits here, so 4D5012 gives 0x4D50.
    auto id = parseIdentification("Vendor ID  4D5012\nProduct ID  9941\n"
                                  "Config ID  0001\nI2C Address  44\n",
                                  mp9941Keys);
    ASSERT_FALSE(id.error);
    EXPECT_EQ(id.value("Vendor ID"), 0x4D50U);
    EXPECT_EQ(id.value("Product ID"), 0x9941U);
    EXPECT_EQ(id.value("Config ID"), 0x0001U);
    EXPECT_EQ(id.value("I2C Address"), 0x44U);
}

TEST(MpsIdentification, ValueWithoutHexDigitIsMalformed)
{
    auto id = parseIdentification("END\nVendor ID  XY\n", mp9941Keys);
    ASSERT_TRUE(id.error);
    EXPECT_EQ(id.error->line, 2U);
    // A CRC wider than 16 bits is cut, but one that does not fit in 32 bits is an error.
    EXPECT_TRUE(parseIdentification("CRC_USER\t1FFFFFFFF\n", mp286xKeys)
                    .error.has_value());
}

} // namespace
