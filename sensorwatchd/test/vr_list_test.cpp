// The VR list reader on malformed records and files, and the range guards
// of the consolidated margins and the UBB power figures.

#include "ubb/consolidated.hpp"
#include "ubb/ubb_push.hpp"
#include "vr/vr_info.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sensorwatchd
{
namespace
{

// Wraps records in a complete VR list document. The argument is the inside of the array, so
// several records must already be joined with commas.
std::string file(const std::string& records)
{
    return R"({"ConfigVersion": "1.0", "VRConfigs": [)" + records + "]}";
}

// The arguments are pasted in as raw JSON, so a string value must bring its own quotes. That lets
// a case pass "1" as text, 1 as a number or true as a boolean through the same helper.
std::string record(const std::string& page, const std::string& address,
                   const std::string& model)
{
    return R"({"Name": "IBC", "Page": )" + page + R"(, "SlaveAddress": )" +
           address + R"(, "Model": )" + model + "}";
}

TEST(VrList, RecordFields)
{
    struct Case
    {
        std::string page, address, model;
        bool kept;
        unsigned expectPage, expectAddress;
        int expectModel;
    };
    // The page is 1 just for the exact text "1"; "01", the number 1 and true all give 0. The
    // address is read as hex up to the first character that does not fit, so "4Azz" is 0x4A and
    // "0x" is 0, and it is cut to eight bits: 0x140 becomes 0x40. Text without a leading hex
    // digit, an overflowing value or a JSON number drops the record, as does a model that is not
    // an exact match.
    const Case cases[] = {
        {R"("1")", R"("0x4A")", R"("MP2869")", true, 1, 0x4A, MP2869},
        {R"("0")", R"("0x4A")", R"("MP2869")", true, 0, 0x4A, MP2869},
        {R"("01")", R"("0x4A")", R"("MP2869")", true, 0, 0x4A, MP2869},
        {"1", R"("0x4A")", R"("MP2869")", true, 0, 0x4A, MP2869},
        {"true", R"("0x4A")", R"("MP2869")", true, 0, 0x4A, MP2869},
        {R"("1")", R"("4a")", R"("LM5066I")", true, 1, 0x4A, LM5066I},
        {R"("1")", R"(" 4A")", R"("XDP710")", true, 1, 0x4A, XDP710},
        {R"("1")", R"("4Azz")", R"("MPC12109")", true, 1, 0x4A, MPC12109},
        {R"("1")", R"("0x140")", R"("TDA")", true, 1, 0x40, TDA},
        {R"("1")", R"("zz")", R"("TDA")", false, 0, 0, 0},
        {R"("1")", R"("")", R"("TDA")", false, 0, 0, 0},
        {R"("1")", R"("0x")", R"("TDA")", true, 1, 0x00, TDA},
        {R"("1")", R"("FFFFFFFFFFFFFFFFFFFFFFFF")", R"("TDA")", false, 0, 0, 0},
        {R"("1")", "74", R"("TDA")", false, 0, 0, 0},
        {R"("1")", R"("0x4A")", R"("mp2869")", false, 0, 0, 0},
        {R"("1")", R"("0x4A")", "5", false, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.page + " " + c.address + " " + c.model);
        std::vector<VrInfo> list;
        // A dropped record is not a parse failure: the call returns true and the list stays empty.
        // The size is asserted before list[0] is touched.
        ASSERT_TRUE(parseVrConfigText(
            list, file(record(c.page, c.address, c.model)), "/t.json", true));
        ASSERT_EQ(list.size(), c.kept ? 1U : 0U);
        if (c.kept)
        {
            EXPECT_EQ(list[0].name, "IBC");
            EXPECT_EQ(list[0].page, c.expectPage);
            EXPECT_EQ(list[0].address, c.expectAddress);
            EXPECT_EQ(list[0].model, c.expectModel);
        }
    }
}

TEST(VrList, EveryModelText)
{
    // The order matters: the text at index i must map to model code i + 1, which the loop at the
    // end relies on.
    const char* texts[] = {"LM5066I", "MP9941",   "MPS2861", "MPS2862",
                           "MP2869",  "MPC12109", "DELTA",   "TDA",
                           "XDPE",    "XDP710"};
    std::string records;
    for (const char* text : texts)
    {
        // The comma goes in front of each record but the first, as JSON allows none after the last
        // one.
        records +=
            std::string(records.empty() ? "" : ",") +
            record(R"("0")", R"("0x10")", std::string("\"") + text + "\"");
    }
    std::vector<VrInfo> list;
    ASSERT_TRUE(parseVrConfigText(list, file(records), "/t.json", false));
    ASSERT_EQ(list.size(), 10U);
    for (int code = 1; code <= 10; ++code)
    {
        EXPECT_EQ(list[code - 1].model, code);
    }
}

TEST(VrList, MissingKeysDropTheRecordOnly)
{
    const std::string good = record(R"("0")", R"("0x20")", R"("DELTA")");
    // One required key is missing in each of the first four. The others have a name of the wrong
    // type or are not objects at all.
    const char* broken[] = {
        R"({"Page": "0", "SlaveAddress": "0x20", "Model": "DELTA"})",
        R"({"Name": "IBC", "SlaveAddress": "0x20", "Model": "DELTA"})",
        R"({"Name": "IBC", "Page": "0", "Model": "DELTA"})",
        R"({"Name": "IBC", "Page": "0", "SlaveAddress": "0x20"})",
        R"({"Name": 7, "Page": "0", "SlaveAddress": "0x20", "Model": "DELTA"})",
        R"("IBC")",
        "null",
    };
    for (const char* bad : broken)
    {
        SCOPED_TRACE(bad);
        std::vector<VrInfo> list;
        // The bad record stands between two good ones, so a count of 2 shows that the reader skips
        // it and carries on; stopping there would give 1.
        ASSERT_TRUE(parseVrConfigText(list, file(good + "," + bad + "," + good),
                                      "/t.json", true));
        EXPECT_EQ(list.size(), 2U);
    }
}

TEST(VrList, Documents)
{
    const std::string one = file(record(R"("0")", R"("0x20")", R"("DELTA")"));
    struct Case
    {
        std::string text;
        bool parsed;
        size_t records;
    };
    // Reading ends with the first complete JSON value, so text after it is ignored. A missing or
    // null VRConfigs, or a null document, is an empty list and counts as parsed. A root or
    // VRConfigs of another type, empty text and a truncated array fail, and the list stays empty.
    const Case cases[] = {
        {one, true, 1},
        {one + " trailing garbage {", true, 1},
        {"{}", true, 0},
        {R"({"VRConfigs": null})", true, 0},
        {"null", true, 0},
        {"", false, 0},
        {"[1, 2]", false, 0},
        {R"({"VRConfigs": 5})", false, 0},
        {R"({"VRConfigs": [)", false, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        std::vector<VrInfo> list;
        EXPECT_EQ(parseVrConfigText(list, c.text, "/t.json", false), c.parsed);
        EXPECT_EQ(list.size(), c.records);
    }
}

TEST(VrList, DuplicateNamesKeepFileOrder)
{
    std::vector<VrInfo> list;
    // record() gives both entries the name "IBC". Neither replaces the other, and the addresses
    // show that they stay in file order.
    ASSERT_TRUE(
        parseVrConfigText(list,
                          file(record(R"("0")", R"("0x20")", R"("DELTA")") +
                               "," + record(R"("1")", R"("0x21")", R"("TDA")")),
                          "/t.json", false));
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(list[0].address, 0x20);
    EXPECT_EQ(list[1].address, 0x21);
}

TEST(ConsolidatedGuards, MarginsAndResultsStayInRange)
{
    constexpr int32_t max = std::numeric_limits<int32_t>::max();
    constexpr int32_t min = std::numeric_limits<int32_t>::min();
    // The margin is the first argument minus the second, truncated toward zero: 85 - 84.4 = 0.6
    // gives 0 and 85 - 88.4 = -3.4 gives -3. Differences beyond the int32_t range are clamped,
    // since converting such a double would be undefined.
    EXPECT_EQ(consolidatedMargin(85.0, 84.4), 0);
    EXPECT_EQ(consolidatedMargin(85.0, 88.4), -3);
    EXPECT_EQ(consolidatedMargin(85.0, 65.0), 20);
    EXPECT_EQ(consolidatedMargin(2147483647.0, 40.0), 2147483607);
    EXPECT_EQ(consolidatedMargin(1e12, 0.0), max);
    EXPECT_EQ(consolidatedMargin(-1e12, 0.0), min);
    EXPECT_EQ(consolidatedResult(100, 20), 80);
    EXPECT_EQ(consolidatedResult(100, -3), 103);
    // 100 - min is 2147483748, which is past the int32_t maximum and must be clamped. Subtracting
    // max still fits, so that result is exact.
    EXPECT_EQ(consolidatedResult(100, min), max);
    EXPECT_EQ(consolidatedResult(100, max), 100 - max);
}

TEST(UbbPowerFigures, SaturateToSixteenBits)
{
    EXPECT_EQ(saturate16(5300), 5300);
    // Plain narrowing would turn 70000 into 4464 and 40000 into -25536, both of which look like
    // real figures; the limit is returned instead.
    EXPECT_EQ(saturate16(70000), 32767);
    EXPECT_EQ(saturate16(40000), 32767);
    EXPECT_EQ(saturate16(-1), -1);
    EXPECT_EQ(saturate16(-128), -128);
    EXPECT_EQ(saturate16(-70000), -32768);
}

} // namespace
} // namespace sensorwatchd
