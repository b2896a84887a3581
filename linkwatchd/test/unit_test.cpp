// The configuration reader, the threshold levels and the link reads,
// without a board.

#include "monitor_state.hpp"
#include "retimer_device.hpp"
#include "sensor_config.hpp"
#include "sensor_readers.hpp"
#include "thresholds.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using namespace phosphor::retimer;

std::vector<SensorConfig> parse(const std::string& text)
{
    return parseRetimerSensorConfigs(text, "test.json");
}

// The records' order is kept, so comparing the result with an expected list checks the order as
// well as which records survived.
std::vector<std::string> names(const std::vector<SensorConfig>& records)
{
    std::vector<std::string> out;
    for (const auto& r : records)
        out.push_back(r.name);
    return out;
}

// One configuration text and the names that must come out of it, in the expected order; an empty
// list means that no record is kept.
struct ConfigCase
{
    const char* what;
    const char* text;
    std::vector<std::string> kept;
};

// Order follows the key, not the text: in the key order case RETIMER_MAX_TEMP is written first but
// comes out last, since "0" sorts before "M".
TEST(RetimerConfig, KeepsSupportedReadableMembersInKeyOrder)
{
    // A syntax error or a top-level array loses the whole text, while a bad member costs only
    // itself: in the last case six members go and RETIMER_6_TEMP stays, its Type of true being
    // accepted. The upper limit on Num depends on the sensor: 8 is refused for a link state but
    // kept for RETIMER_MAX_TEMP, and 9 is refused for RETIMER_MAX_VR_TEMP.
    const ConfigCase cases[] = {
        {"syntax error", R"({"RETIMER_0_TEMP": {"Type": 0,}})", {}},
        {"top-level array", R"([{"Type": 0}])", {}},
        {"key order",
         R"({"RETIMER_MAX_TEMP": {"Type": 0, "Num": 8},
             "RETIMER_0_TEMP": {"Type": 0},
             "RETIMER_0_LINK_RATE": {"Type": 1},
             "RETIMER_0_LINK_MIN_FOM": {"Type": 1}})",
         {"RETIMER_0_LINK_MIN_FOM", "RETIMER_0_LINK_RATE", "RETIMER_0_TEMP",
          "RETIMER_MAX_TEMP"}},
        {"names without a read function",
         R"({"RETIMER_8_TEMP": {"Type": 0}, "RETIMER_0_LINK_SPEED": {"Type": 1},
             "RETIMER_7_LINK_RECOVERY_COUNT": {"Type": 1, "Num": 7}})",
         {"RETIMER_7_LINK_RECOVERY_COUNT"}},
        {"Type 3 and Type 1 on a temperature are read",
         R"({"RETIMER_1_TEMP": {"Type": 3}, "RETIMER_3_TEMP": {"Type": 1, "Num": 3}})",
         {"RETIMER_1_TEMP", "RETIMER_3_TEMP"}},
        {"indexes outside the arrays",
         R"({"RETIMER_0_LINK_STATE": {"Type": 1, "Num": -1},
             "RETIMER_1_LINK_STATE": {"Type": 1, "Num": 9},
             "RETIMER_2_LINK_STATE": {"Type": 1, "Num": 8},
             "RETIMER_MAX_TEMP": {"Type": 0, "Num": 8},
             "RETIMER_MAX_VR_TEMP": {"Type": 0, "Num": 9}})",
         {"RETIMER_MAX_TEMP"}},
        {"wrong kinds",
         R"({"RETIMER_0_TEMP": {"Type": 0, "Frequency": "2"},
             "RETIMER_1_TEMP": [],
             "RETIMER_2_TEMP": {"Num": 2},
             "RETIMER_3_TEMP": {"Type": "0"},
             "RETIMER_4_TEMP": {"Type": 0, "Threshold": {"Fatal": 5}},
             "RETIMER_5_TEMP": {"Type": 0, "Threshold": {"Fatal": {"High": "x"}}},
             "RETIMER_6_TEMP": {"Type": true, "Num": 6}})",
         {"RETIMER_6_TEMP"}},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(names(parse(c.text)), c.kept) << c.what;
    }
}

// The keys sort in the order they are written here, so records[i] is RETIMER_i_TEMP. A Threshold
// of null, {} or [] keeps the record and leaves its bounds at -1.0, unlike the scalar Fatal entry
// in the test above, which drops the record.
TEST(RetimerConfig, FieldsAndDefaults)
{
    auto records = parse(R"({
        "RETIMER_0_TEMP": {"Type": 0, "Num": 0},
        "RETIMER_1_TEMP": {"Type": 0, "Num": 1, "Frequency": 65537,
                           "Window_size": 3, "Subdir": "temperature/",
                           "Threshold": {"Fatal": {"High": 105},
                                         "Critical": {"High": 95, "Low": 5, "Log": false},
                                         "Warning": {"High": 85.5, "Log": true}}},
        "RETIMER_2_TEMP": {"Type": 0.9, "Num": 2, "Frequency": 2, "Threshold": null},
        "RETIMER_3_TEMP": {"Type": 0, "Num": 3, "Frequency": 0, "Threshold": {}},
        "RETIMER_4_TEMP": {"Type": 0, "Num": 4, "Threshold": []}})");
    // An assertion rather than an expectation, because the indexing below would run past the end
    // of a shorter vector.
    ASSERT_EQ(records.size(), 5U);
    const auto& plain = records[0];
    EXPECT_EQ(plain.frequency, 1);
    EXPECT_EQ(plain.windowSize, 1);
    for (double t : {plain.fatalHigh, plain.fatalLow, plain.criticalHigh,
                     plain.criticalLow, plain.warningHigh, plain.warningLow})
        EXPECT_EQ(t, -1.0);
    EXPECT_FALSE(plain.fatalLog || plain.criticalLog || plain.warningLog);

    const auto& full = records[1];
    // 65537 - 65536 = 1: the value wraps and the record is still kept.
    EXPECT_EQ(full.frequency, 1); // 65537 in 16 bits
    EXPECT_EQ(full.windowSize, 3);
    EXPECT_EQ(full.fatalHigh, 105.0);
    // Each side defaults on its own: Fatal gives only High, so its low bound stays at -1.0.
    EXPECT_EQ(full.fatalLow, -1.0);
    EXPECT_EQ(full.criticalHigh, 95.0);
    EXPECT_EQ(full.criticalLow, 5.0);
    EXPECT_EQ(full.warningHigh, 85.5);
    EXPECT_TRUE(full.fatalLog);
    EXPECT_FALSE(full.criticalLog);
    EXPECT_TRUE(full.warningLog);
    EXPECT_EQ(full.num, 1);

    // The fraction is cut off, not rounded: 0.9 becomes 0.
    EXPECT_EQ(records[2].type, 0);
    EXPECT_EQ(records[2].frequency, 2);
    // An explicit 0 is kept and not replaced by the default of 1.
    EXPECT_EQ(records[3].frequency, 0);
    for (size_t i = 2; i < 5; ++i)
        EXPECT_EQ(records[i].fatalHigh, -1.0) << i;
}

// A file that cannot be opened yields an empty list rather than an exception.
TEST(RetimerConfig, MissingFileGivesNoRecords)
{
    EXPECT_TRUE(loadRetimerSensorConfigs("/nonexistent/retimer.json").empty());
}

// The bounds run from fatal high down to fatal low, the same order as the flags in hit, so a row
// reads straight across. A bound of -1 or NaN is off.
struct HitCase
{
    double fh, ch, wh, wl, cl, fl;
    double v;
    std::array<bool, 6> hit; // fatal high .. fatal low
};

TEST(RetimerThresholds, MostSeverePassedLevelOnEachSide)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The rows with 95, 85 and 105 sit exactly on a bound: a value must go beyond it, so 95
    // against a critical high of 95 is still only a warning. The rows with a critical bound of -1
    // or NaN show the warning level widening to take over the critical range, as 100 does between
    // 85 and 105.
    const HitCase cases[] = {
        {105, 95, 85, -1, -1, -1, 90, {0, 0, 1, 0, 0, 0}},
        {105, 95, 85, -1, -1, -1, 95, {0, 0, 1, 0, 0, 0}},
        {105, 95, 85, -1, -1, -1, 100, {0, 1, 0, 0, 0, 0}},
        {105, 95, 85, -1, -1, -1, 110, {1, 0, 0, 0, 0, 0}},
        {105, 95, 85, -1, -1, -1, 85, {0, 0, 0, 0, 0, 0}},
        {105, -1, 85, -1, -1, -1, 100, {0, 0, 1, 0, 0, 0}},
        {105, nan, 85, -1, -1, -1, 105, {0, 0, 1, 0, 0, 0}},
        {-1, -1, -1, 10, 5, 0, 7, {0, 0, 0, 1, 0, 0}},
        {-1, -1, -1, 10, 5, 0, 5, {0, 0, 0, 1, 0, 0}},
        {-1, -1, -1, 10, 5, 0, 3, {0, 0, 0, 0, 1, 0}},
        {-1, -1, -1, 10, 5, 0, -1.5, {0, 0, 0, 0, 0, 1}},
        {-1, -1, -1, 10, -1, 0, 3, {0, 0, 0, 1, 0, 0}},
        {105, 95, 85, 10, 5, 0, nan, {0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases)
    {
        // thresholdHits() reads only the six bounds, so the other fields can keep their defaults.
        SensorConfig b;
        b.fatalHigh = c.fh;
        b.criticalHigh = c.ch;
        b.warningHigh = c.wh;
        b.warningLow = c.wl;
        b.criticalLow = c.cl;
        b.fatalLow = c.fl;
        EXPECT_EQ(thresholdHits(b, c.v), c.hit) << "value " << c.v;
    }
}

} // namespace

// The rate and width reads hold their normal value for three deviating
// polls; a normal poll restarts the count.
TEST(RetimerLinkReads, RateAndWidthHoldThreeDeviations)
{
    // Each entry of fields is the raw value for one poll, and the entry at the same position in
    // published is what that poll must return.
    struct Case
    {
        bool rate;
        std::vector<int> fields;
        std::vector<double> published;
    };
    // In the first case 8 is hidden for three polls and shows on the fourth. In the second, 3
    // follows 4 without a new hold, because only the normal value 5 restarts the count. In the
    // third, the 5 between the 4s restarts it, so the next three 4s are hidden and the last one
    // shows. The count outlives a case: a rate case added after the third should begin with a 5.
    const Case cases[] = {
        {false, {16, 8, 8, 8, 8, 16}, {16, 16, 16, 16, 8, 16}},
        {true, {4, 4, 4, 4, 3, 5}, {5, 5, 5, 4, 3, 5}},
        {true, {5, 4, 5, 4, 4, 4, 4}, {5, 5, 5, 5, 5, 5, 4}},
    };
    // These are globals shared by the whole test process, which is why both are put back to 0 at
    // the end.
    basePowerOn = 1;
    retimerSetUp[2] = 1;
    for (const auto& c : cases)
    {
        std::vector<double> out;
        for (int f : c.fields)
        {
            auto& link = retimerLinks[2].state;
            (c.rate ? link.rate : link.width) = f;
            out.push_back(c.rate ? readLinkRate(2) : readLinkWidth(2));
        }
        EXPECT_EQ(out, c.published) << (c.rate ? "rate" : "width");
    }
    // The last width written was 16, a normal value, so the NaN comes from the cleared flag and
    // not from the link data.
    retimerSetUp[2] = 0;
    EXPECT_TRUE(std::isnan(readLinkWidth(2)));
    basePowerOn = 0;
}
