// The Infineon configuration files as the XDPE and TDA jobs read them.

#include "infineon_config.hpp"

#include <gtest/gtest.h>

namespace
{

using namespace rf::infineon;
using Words = std::vector<std::string>;

std::string xdpeFile(const std::string& block)
{
    return "Configuration Checksum : 0x1234\n[Configuration Data]\n" + block +
           "[End Configuration Data]\n";
}

TEST(XdpeSections, WordsPartialSectionAndItsCrc)
{
    auto parsed = parseXdpeSections(xdpeFile("text before the first section\n"
                                             "//XV0 PMBus LoopA User\n"
                                             "000 00000003 0000A1B2 12345678\n"
                                             "010 11111111\n"
                                             "//XV0 Partial PMBus\n"
                                             "000 00000005 0000C3D4\n"
                                             "//XV0 Reserved\n"
                                             "000 00000002 00000000\n"));
    ASSERT_FALSE(parsed.error);
    ASSERT_EQ(parsed.sections.size(), 3U);
    EXPECT_EQ(parsed.sections[0],
              (Words{"00000003", "0000A1B2", "12345678", "11111111"}));
    EXPECT_EQ(parsed.sections[1], (Words{"00000005", "0000C3D4"}));
    EXPECT_EQ(parsed.sections[2][0], "00000002");
    // The position is counted from 1, so the partial section held in sections[1] is reported as 2.
    EXPECT_EQ(parsed.partialSection, 2);
    // The CRC is the second word of the partial section, 0000C3D4, cut to 16 bits.
    EXPECT_EQ(parsed.partialCrc, 0xC3D4);
}

TEST(XdpeSections, PartialCrcsOfEveryPartialSectionAdd)
{
    auto parsed = parseXdpeSections(xdpeFile("//XV0 Partial A\n"
                                             "000 00000005 0000F000\n"
                                             "010 00000000 0000FFFF\n"
                                             "//XV0 Partial B\n"
                                             "000 00000006 00002001\n"));
    ASSERT_FALSE(parsed.error);
    // With two partial sections the later one sets the position; the first would have given 1.
    EXPECT_EQ(parsed.partialSection, 2);
    EXPECT_EQ(parsed.partialCrc, 0x1001); // 0xF000 + 0x2001, 16 bits
}

struct WordCase
{
    const char* name;
    // Data lines only; the test puts the section header in front of them.
    const char* data;
    Words words;
};

class XdpeWordText : public ::testing::TestWithParam<WordCase>
{};

TEST_P(XdpeWordText, SplitsAtSingleBlanks)
{
    auto parsed = parseXdpeSections(
        xdpeFile(std::string("//XV0 Section\n") + GetParam().data));
    ASSERT_FALSE(parsed.error);
    ASSERT_EQ(parsed.sections.size(), 1U);
    EXPECT_EQ(parsed.sections[0], GetParam().words);
}

// What follows the offset is split at each single blank, so two blanks in a row enclose an empty
// word. A line with nothing after its offset still gives one word, an empty one, and so takes up a
// place in the section. A carriage return stays on the last word, and formatDword() later stops
// reading at it.
INSTANTIATE_TEST_SUITE_P(
    Lines, XdpeWordText,
    ::testing::Values(WordCase{"TwoBlanksGiveAnEmptyWord",
                               "000 00000001  00000002\n",
                               {"00000001", "", "00000002"}},
                      WordCase{"EmptyLineIsAnEmptyWord",
                               "000 00000001 00000002\n\n010 00000003\n",
                               {"00000001", "00000002", "", "00000003"}},
                      WordCase{"CarriageReturnStaysInTheWord",
                               "000 00000001 0000ABCD\r\n",
                               {"00000001", "0000ABCD\r"}},
                      WordCase{"LineShorterThanItsOffsetIsAnEmptyWord",
                               "000 00000001 00000002\nab\n",
                               {"00000001", "00000002", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

struct MalformedCase
{
    const char* name;
    std::string text;
    // Counted from 1 over the whole text, including the two lines xdpeFile() puts in front.
    size_t line;
};

class XdpeMalformed : public ::testing::TestWithParam<MalformedCase>
{};

TEST_P(XdpeMalformed, IsRefusedWithItsLine)
{
    auto parsed = parseXdpeSections(GetParam().text);
    ASSERT_TRUE(parsed.error);
    EXPECT_EQ(parsed.error->line, GetParam().line);
    // An error leaves no sections at all, not even those read before it, so a caller cannot take
    // up half a file.
    EXPECT_TRUE(parsed.sections.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Files, XdpeMalformed,
    ::testing::Values(
        MalformedCase{"NoStart", "//XV0 A\n000 1 2\n[End Configuration Data]\n",
                      1},
        MalformedCase{"NoEnd", "x\n[Configuration Data]\n//XV0 A\n000 1 2\n",
                      2},
        MalformedCase{"EndBeforeStart",
                      "[End Configuration Data]\n[Configuration Data]\n", 2},
        MalformedCase{"PartialLineWithoutCrc",
                      xdpeFile("//XV0 Partial\n000 00000005 00\n"), 4},
        MalformedCase{"PartialCrcNotHex",
                      xdpeFile("//XV0 Partial\n000 00000005 0000XYZW\n"), 4},
        MalformedCase{"SectionWithoutCrcWord",
                      xdpeFile("//XV0 A\n000 00000003 00000001\n"
                               "//XV0 B\n000 00000004\n"),
                      5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FormatDword, LeadingHexDigitsLeastSignificantFirst)
{
    // Digits of either case are read up to the first other character, and the value is stored low
    // byte first, so 12345678 becomes 78 56 34 12. A word without a leading digit, such as the
    // empty words of the section parser, becomes four zero bytes. Nine digits keep the last eight,
    // 0x23456789.
    const std::vector<std::pair<std::string, std::array<uint8_t, 4>>> cases = {
        {"12345678", {0x78, 0x56, 0x34, 0x12}},
        {"0000abcd", {0xCD, 0xAB, 0x00, 0x00}},
        {"1A\r", {0x1A, 0x00, 0x00, 0x00}},
        {"", {0, 0, 0, 0}},
        {"zz", {0, 0, 0, 0}},
        {"123456789", {0x89, 0x67, 0x45, 0x23}}, // cut to 32 bits
    };
    for (const auto& [word, bytes] : cases)
    {
        EXPECT_EQ(formatDword(word), bytes) << word;
    }
}

struct ChecksumCase
{
    const char* name;
    const char* text;
    bool found;
    uint32_t value;
    // A malformed checksum is also not found and has the value 0, so only the error tells it from
    // a file without the line.
    bool malformed;
};

class ChecksumLine : public ::testing::TestWithParam<ChecksumCase>
{};

TEST_P(ChecksumLine, IsTheFirstMatchingLine)
{
    auto checksum = findChecksum(GetParam().text);
    EXPECT_EQ(checksum.found, GetParam().found);
    EXPECT_EQ(checksum.value, GetParam().value);
    EXPECT_EQ(checksum.error.has_value(), GetParam().malformed);
}

// Only 0-9 and A-F count as digits after "0x". 0xabcd therefore has none and the search goes on to
// the next line, while 0xAbCD matches and ends at the b with the value 0xA. The limit applies to
// the value and not to the number of digits: sixteen digits with leading zeros fit, but
// 0x1FFFFFFFF needs 33 bits and is an error.
INSTANTIATE_TEST_SUITE_P(
    Lines, ChecksumLine,
    ::testing::Values(
        ChecksumCase{"Plain", "Configuration Checksum : 0x5108A741\n", true,
                     0x5108A741, false},
        ChecksumCase{"LowerCaseStartIsPassedOver",
                     "Configuration Checksum : 0xabcd\n"
                     "Configuration Checksum : 0x12\n",
                     true, 0x12, false},
        ChecksumCase{"ReadUpToALowerCaseLetter",
                     "Configuration Checksum : 0xAbCD\n", true, 0xA, false},
        ChecksumCase{"AnywhereInTheLine",
                     "// Configuration Checksum : 0xFF (file)\n", true, 0xFF,
                     false},
        ChecksumCase{"None", "Checksum : 0x12\n", false, 0, false},
        ChecksumCase{"LeadingZerosFit",
                     "Configuration Checksum : 0x0000000012345678\n", true,
                     0x12345678, false},
        ChecksumCase{"WiderThan32Bits",
                     "Configuration Checksum : 0x1FFFFFFFF\n", false, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(XdpePatchHeader, FieldsLeastSignificantFirst)
{
    // Bytes not set below stay zero, so the header code and patch size have nothing in their upper
    // bytes. The fields start at offsets 0, 4 and 20, and the bytes 34 08 read as 0x0834.
    std::string image(24, '\0');
    image[0] = 0x10;
    image[4] = 0x34;
    image[5] = 0x08;
    image[20] = 0x78;
    image[21] = 0x56;
    image[22] = 0x34;
    image[23] = 0x12;
    auto header = parseXdpePatchHeader(image);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->headerCode, 0x10);
    EXPECT_EQ(header->patchSize, 0x0834);
    EXPECT_EQ(header->firmwareCode, 0x12345678U);
    // The firmware code ends at byte 23, so an image of 23 bytes cuts it short and gives no
    // header.
    EXPECT_FALSE(parseXdpePatchHeader(image.substr(0, 23)));
}

struct TdaCase
{
    const char* name;
    const char* line;
    bool malformed;
    int page; // -1: the line is passed over
    // Pairs of register address and byte value, in the order of the line.
    std::vector<std::pair<uint8_t, uint8_t>> registers;
};

class TdaDataLine : public ::testing::TestWithParam<TdaCase>
{};

TEST_P(TdaDataLine, GivesItsListedRegisters)
{
    const TdaCase& c = GetParam();
    auto config = parseTdaConfig(std::string("[Config Data]\n") + c.line +
                                 "\n[End Config Data]\n");
    EXPECT_EQ(config.error.has_value(), c.malformed);
    // A passed-over line and a malformed one both leave no entry; the error checked above is what
    // separates them.
    if (c.page < 0)
    {
        EXPECT_TRUE(config.lines.empty());
        return;
    }
    ASSERT_EQ(config.lines.size(), 1U);
    EXPECT_EQ(config.lines[0].page, c.page);
    EXPECT_EQ(config.lines[0].registers, c.registers);
}

// The address word holds the page and the first register, so 0240 is page 2, register 0x40, and
// each data word belongs to the next register. An unlisted register still uses up its word: CD
// falls on 0x41 and is dropped, and EF lands on 0x42. Listing depends on the page, as 0x84 is
// taken on page 3 but not on page 0. A line left without any listed register gives no entry.
INSTANTIATE_TEST_SUITE_P(
    Lines, TdaDataLine,
    ::testing::Values(
        TdaCase{"BelowThePage0Range", "0035 11 22", false, -1, {}},
        TdaCase{"UnlistedRegisterPassedOver",
                "0240 AB CD EF",
                false,
                2,
                {{0x40, 0xAB}, {0x42, 0xEF}}},
        TdaCase{"Page0AboveItsRange", "0084 11", false, -1, {}},
        TdaCase{"Page3", "0384 12 34", false, 3, {{0x84, 0x12}, {0x85, 0x34}}},
        TdaCase{"FirstTwoDigitsOfAWord", "0040 ABCD", false, 0, {{0x40, 0xAB}}},
        TdaCase{
            "TabsAndCarriageReturn", "0079\t5A\r", false, 0, {{0x79, 0x5A}}},
        TdaCase{"BlankLine", "   ", false, -1, {}},
        TdaCase{"ShortAddressWord", "240 AB", true, -1, {}},
        TdaCase{"AddressNotHex", "024G AB", true, -1, {}},
        TdaCase{"DataWordOfOneDigit", "0240 A", true, -1, {}},
        TdaCase{"DataWordNotHex", "0240 AB XY", true, -1, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TdaConfig, DataBlockBetweenItsMarkers)
{
    // Either spelling of the start marker opens the block. A second one inside it neither closes
    // the block nor adds an entry, so 0041 and 0042 are kept, while 0040 before the block and 0043
    // after it are left out.
    auto config = parseTdaConfig("0040 01\n"
                                 "[Configuration Data]\n"
                                 "0041 02\n"
                                 "[Config Data]\n"
                                 "0042 03\n"
                                 "[End Configuration Data]\n"
                                 "0043 04\n");
    ASSERT_FALSE(config.error);
    ASSERT_EQ(config.lines.size(), 2U);
    EXPECT_EQ(config.lines[0].word, "0041");
    EXPECT_EQ(config.lines[1].word, "0042");
    EXPECT_TRUE(parseTdaConfig("0040 01\n0041 02\n").lines.empty());
}

TEST(TdaRegisterTable, Holds118PairsOfPages0To3)
{
    EXPECT_EQ(mem_addr.size(), 118U);
    // Registers 0x79 and 0x7A lie on the two sides of the end of a listed run on page 0, which
    // goes on with others such as 0xB1. The gap at page 2, register 0x41 is the one the
    // UnlistedRegisterPassedOver case above needs.
    EXPECT_EQ(pairExists(mem_addr, mem_addr.size(), 0, 0x79), 1);
    EXPECT_EQ(pairExists(mem_addr, mem_addr.size(), 0, 0x7A), 0);
    EXPECT_EQ(pairExists(mem_addr, mem_addr.size(), 0, 0xB1), 1);
    EXPECT_EQ(pairExists(mem_addr, mem_addr.size(), 2, 0xFD), 1);
    EXPECT_EQ(pairExists(mem_addr, mem_addr.size(), 2, 0x41), 0);
    EXPECT_EQ(pairExists(mem_addr, mem_addr.size(), 3, 0x86), 0);
    // Only the first count entries are searched.
    EXPECT_EQ(pairExists(mem_addr, 1, 0, 0x41), 0);
}

} // namespace
