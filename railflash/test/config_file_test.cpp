// The Renesas configuration and patch files as the families read them.

#include "config_file.hpp"

#include <gtest/gtest.h>

namespace
{

using rf::parsePatchFile;
using rf::parseRenesasRecords;

// Hands literal text to the parsers and checks the register writes they return, without a device
// or a file on disk. Two tables cover single Renesas records and patch files, where a line may
// give a write, be skipped or make the whole file malformed. Plain tests cover the order of
// records, the identity fields cut from fixed columns, and the file names a configuration may use.
struct RecordCase
{
    const char* name;
    const char* line;
    bool malformed;
    std::vector<uint8_t> expected; // command, then data; empty: no write
};

class RenesasRecordLine : public ::testing::TestWithParam<RecordCase>
{};

TEST_P(RenesasRecordLine, GivesItsWrite)
{
    const RecordCase& c = GetParam();
    auto records = parseRenesasRecords(c.line);
    EXPECT_EQ(records.error.has_value(), c.malformed);
    // A skipped line and a malformed one both give no write; the error check above is what tells
    // them apart.
    if (c.expected.empty())
    {
        EXPECT_TRUE(records.writes.empty());
        return;
    }
    ASSERT_EQ(records.writes.size(), 1U);
    // The first expected byte is the command and the rest is the data in file order.
    EXPECT_EQ(records.writes[0].command, c.expected[0]);
    EXPECT_EQ(records.writes[0].data,
              std::vector<uint8_t>(c.expected.begin() + 1, c.expected.end()));
}

// In "000500E71234" the type is 00, the count 05, the command E7 and the data 12 34; with count 07
// four data bytes follow the command. The two characters before the command do not appear in the
// write. Another type or count is skipped without an error, while a known record that is too short
// or has a character that is not hexadecimal is malformed. Text after the data is not looked at.
INSTANTIATE_TEST_SUITE_P(
    Lines, RenesasRecordLine,
    ::testing::Values(
        RecordCase{"TwoBytes", "000500E71234", false, {0xE7, 0x12, 0x34}},
        RecordCase{"FourBytes",
                   "00070CC5AABBCCDD",
                   false,
                   {0xC5, 0xAA, 0xBB, 0xCC, 0xDD}},
        RecordCase{"LowerCaseAndCrlf",
                   "00070cc5aabbccdd\r",
                   false,
                   {0xC5, 0xAA, 0xBB, 0xCC, 0xDD}},
        RecordCase{"TrailingTextNotRead",
                   "000500E71234FFFFzz",
                   false,
                   {0xE7, 0x12, 0x34}},
        RecordCase{"OtherType", "0105002A1234", false, {}},
        RecordCase{"OtherCount", "0006002A1234", false, {}},
        RecordCase{"ShortTwoByteRecord", "000500E712", true, {}},
        RecordCase{"ShortFourByteRecord", "00070CC5AABBCC", true, {}},
        RecordCase{"NonHexCommand", "000500G71234", true, {}},
        RecordCase{"NonHexData", "000500E712x4", true, {}},
        RecordCase{"TypeOnly", "00", false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RenesasRecords, KeepFileOrderAndRefuseTheWholeFileOnOneBadLine)
{
    // The first and last lines have other types and are passed over, so two writes remain, in the
    // order of the file.
    auto good = parseRenesasRecords("49D2AE0012345678\n"
                                    "000500C70094\n"
                                    "00070CC501020304\n"
                                    "0101010101\n");
    ASSERT_FALSE(good.error);
    ASSERT_EQ(good.writes.size(), 2U);
    EXPECT_EQ(good.writes[0].command, 0xC7);
    EXPECT_EQ(good.writes[1].command, 0xC5);

    auto bad = parseRenesasRecords("000500C70094\n"
                                   "00070CC5010203\n"
                                   "000500C70094\n");
    // The good first line is dropped along with the bad second one, so a caller can never program
    // half a file. Error lines count from 1.
    ASSERT_TRUE(bad.error);
    EXPECT_EQ(bad.error->line, 2U);
    EXPECT_TRUE(bad.writes.empty());
}

// Columns count from 0. Characters past 15 are ignored, a shorter field is taken as it is, and
// reading stops at the first character that is not hexadecimal, so "AB-" gives 0xAB. With no digit
// at column 8, even if digits follow a blank, there is no value.
TEST(RenesasFields, WideFieldIsCharacters8To15)
{
    EXPECT_EQ(rf::renesasWideField("49D2AE0099887766"), 0x99887766U);
    EXPECT_EQ(rf::renesasWideField("49D2AE00998877665544"), 0x99887766U);
    EXPECT_EQ(rf::renesasWideField("49D2AE001234"), 0x1234U);
    EXPECT_EQ(rf::renesasWideField("49D2AE00AB-"), 0xABU);
    EXPECT_FALSE(rf::renesasWideField("49D2AE00"));
    EXPECT_FALSE(rf::renesasWideField("49D2AE00 1234567"));
    EXPECT_FALSE(rf::renesasWideField(""));
}

// The text before column 12 is not examined, as the rows of x show. One digit is enough, so a lone
// 7 gives 0x07; no digit gives no value.
TEST(RenesasFields, Gen2IdIsCharacters12And13)
{
    EXPECT_EQ(rf::renesasGen2Id("49D2AE00FFFF4B00"), 0x4B);
    EXPECT_EQ(rf::renesasGen2Id("xxxxxxxxxxxx4b"), 0x4B);
    EXPECT_EQ(rf::renesasGen2Id("xxxxxxxxxxxx7"), 0x07);
    EXPECT_FALSE(rf::renesasGen2Id("xxxxxxxxxxxx"));
    EXPECT_FALSE(rf::renesasGen2Id("xxxxxxxxxxxxZZ"));
}

// One patch file and its outcome; a malformed file is listed with no writes, since the good lines
// before the bad one are dropped too.
struct PatchCase
{
    const char* name;
    const char* text;
    bool malformed;
    std::vector<std::pair<uint8_t, uint16_t>> writes;
};

class PatchLines : public ::testing::TestWithParam<PatchCase>
{};

TEST_P(PatchLines, CarryTheirCommandAndWord)
{
    const PatchCase& c = GetParam();
    auto patch = parsePatchFile(c.text);
    EXPECT_EQ(patch.error.has_value(), c.malformed);
    // Asserted rather than expected, because the loop indexes both lists by the same count.
    ASSERT_EQ(patch.writes.size(), c.writes.size());
    for (size_t i = 0; i < c.writes.size(); ++i)
    {
        EXPECT_EQ(patch.writes[i].command, c.writes[i].first);
        EXPECT_EQ(patch.writes[i].word, c.writes[i].second);
    }
}

// "00E6 0x1234" gives command 0xE6 and word 0x1234; the 0x prefix and the number of blanks are
// free. FFFF is the largest word and 0x10000 is refused, not cut to 0. The long row guards against
// a value that overflows during conversion. An empty file is valid, but a blank line between two
// good ones is not.
INSTANTIATE_TEST_SUITE_P(
    Files, PatchLines,
    ::testing::Values(
        PatchCase{"TwoLinesInOrder",
                  "00E6 0x1234\n00C7 004E\n",
                  false,
                  {{0xE6, 0x1234}, {0xC7, 0x004E}}},
        PatchCase{"BlanksBeforeValue", "00A0   ffff", false, {{0xA0, 0xFFFF}}},
        PatchCase{"ValueStopsAtNonHex", "0012 12zz\r\n", false, {{0x12, 0x12}}},
        PatchCase{"Empty", "", false, {}},
        PatchCase{"ValueOverAWord", "00E6 0x10000\n", true, {}},
        PatchCase{"ValueOver32Bits", "00E6 123456789ABCDEF01\n", true, {}},
        PatchCase{"ShortLine", "00E6 \n", true, {}},
        PatchCase{"BlankLine", "00E6 0001\n\n00E6 0002\n", true, {}},
        PatchCase{"NoCommandDigit", "00zz 0001\n", true, {}},
        PatchCase{"NoValueDigit", "00E6 xyz\n", true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigFileName, MustStayInsideTheFolder)
{
    EXPECT_TRUE(rf::isPlainFileName("oam_vr1.hex"));
    EXPECT_FALSE(rf::isPlainFileName("../secret"));
    EXPECT_FALSE(rf::isPlainFileName(".."));
    EXPECT_FALSE(rf::isPlainFileName("sub/file.hex"));
    EXPECT_FALSE(rf::isPlainFileName("/etc/shadow"));
    // The length is given so that the zero byte and the "/b" after it stay in the string; built
    // from the bare literal it would be just "a" and pass as a plain name.
    EXPECT_FALSE(rf::isPlainFileName(std::string("a\0/b", 4)));
}

} // namespace
