// The PCIe degradation rule and the throttle transition rule on their own:
// which readings count, which are judged, what they store and report.

#include "monitor_rules.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using namespace gpumetricd;

// One link quantity (speed code) of one OAM, fed reading by reading.
struct DegradingLink
{
    // Stands in for the stored property value. The rule reads it through a callback, and a script
    // may overwrite it between readings, as a Set does.
    uint32_t cell = 0;
    // Must stay eight bits wide for the scripts to hold: after the fifth abnormal reading it is 5,
    // 255 more take it through 0 to 4, and reading 261 is judged just as reading 5 was.
    uint8_t count = 0;
    int readings = 0;
    int powerQueries = 0;
    std::vector<int> reported; // reading numbers, from 1

    // Plays one monitor cycle: the rule gets the old count and two callbacks, and its answer is
    // carried into the next call. Readings taken with power off still advance the reading number,
    // though not the count.
    void read(uint32_t value, bool powerOn)
    {
        ++readings;
        const LinkStep step = linkReading(
            value, ratedSpeedCode, count,
            [&] {
                ++powerQueries;
                return powerOn;
            },
            [&] { return cell; });
        count = step.count;
        if (step.report)
        {
            reported.push_back(readings);
        }
        // An empty cell in the step means the stored value stays. That is why four abnormal
        // readings leave the cell at 0, its start value here.
        if (step.cell)
        {
            cell = *step.cell;
        }
    }
};

struct Readings
{
    uint32_t value;
    int times;
    bool powerOn = true;
    // Applied once, before the first reading of the run and not before each of them.
    std::optional<uint32_t> setBefore = std::nullopt; // a Set of the cell
};

TEST(LinkDegradation, FifthAbnormalReadingWithPowerOnIsJudged)
{
    struct Case
    {
        const char* name;
        std::vector<Readings> script;
        std::vector<int> reported;
        uint32_t cell;
        uint8_t count;
    };
    // Take the power-off script: four readings bring the count to 4, ten without power leave it
    // there, and the next one is judged, so the entry belongs to reading 15. One rated reading
    // instead sets the count to 0, and four more abnormal ones stay silent.
    const Case cases[] = {
        {"rated link", {{5, 10}}, {}, 5, 0},
        {"code 4 from start", {{4, 5}}, {5}, 4, 5},
        {"code 7", {{7, 5}}, {5}, 7, 5},
        {"readings 6 to 260 silent, 261st judged equal", {{4, 261}}, {5}, 4, 5},
        {"four, one normal, four", {{4, 4}, {5, 1}, {4, 4}}, {}, 5, 4},
        {"power off does not count",
         {{4, 4}, {4, 10, false}, {4, 1}},
         {15},
         4,
         5},
        {"fifth equal to a set cell", {{4, 4}, {4, 1, true, 4}}, {}, 4, 5},
        {"a Set after the entry: judged again after the wrap",
         {{4, 5}, {4, 255, true, 5}, {4, 1}},
         {5, 261},
         4,
         5},
        {"further degradation waits for the wrap",
         {{4, 5}, {3, 255}, {3, 1}},
         {5, 261},
         3,
         5},
        {"counter held with power off at the fifth",
         {{4, 4}, {4, 1, false}},
         {},
         0,
         4},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        DegradingLink link;
        for (const Readings& r : c.script)
        {
            if (r.setBefore)
            {
                link.cell = *r.setBefore;
            }
            for (int i = 0; i < r.times; ++i)
            {
                link.read(r.value, r.powerOn);
            }
        }
        EXPECT_EQ(c.reported, link.reported);
        EXPECT_EQ(c.cell, link.cell);
        EXPECT_EQ(c.count, link.count);
    }
}

TEST(LinkDegradation, OnlyAbnormalReadingsAskForBasePower)
{
    DegradingLink link;
    link.read(5, true);
    link.read(5, true);
    EXPECT_EQ(0, link.powerQueries);
    link.read(4, false);
    // 16 would be the rated width, but here it is judged as a speed code, so it is abnormal and
    // asks for power as the 4 before it did.
    link.read(16, true);
    EXPECT_EQ(2, link.powerQueries);
}

TEST(LinkDegradation, WidthIsJudgedAgainstItsOwnRating)
{
    // Starting at the judged count lets a single reading reach the comparison. The variable is not
    // updated from the first step, so the second call starts from the same count.
    uint8_t count = judgedCount;
    // A rated reading is stored and clears the count at once, even though the cell still says 8.
    const LinkStep rated = linkReading(
        ratedWidth, ratedWidth, count, [] { return true; }, [] { return 8U; });
    EXPECT_EQ(std::optional<uint32_t>(16), rated.cell);
    EXPECT_EQ(0, rated.count);
    const LinkStep narrow = linkReading(
        8, ratedWidth, count, [] { return true; }, [] { return 16U; });
    EXPECT_TRUE(narrow.report);
    EXPECT_EQ(std::optional<uint32_t>(8), narrow.cell);
}

TEST(ThrottleTransitions, EachCauseChangeAgainstAKnownState)
{
    struct Case
    {
        uint32_t cell;
        uint32_t value;
        ThrottleStep step;
    };
    // The new state is the low four bits of the value; started holds the bits new in it, ended
    // those gone from the old state. From 0x3 to 0xFFFFFFFC the state is 0xC, so 0xC starts and
    // 0x3 ends. Markers count only in the cell, never in the value.
    const Case cases[] = {
        {0, 0x5, {0x5, 0x5, 0}},
        {0x5, 0x4, {0x4, 0, 0x1}},
        {0, 0xF, {0xF, 0xF, 0}},
        {0xF, 0xF, {0xF, 0, 0}},
        {0, 0x30, {0, 0, 0}},
        {0x3, 0xFFFFFFFC, {0xC, 0xC, 0x3}},
        // No previous state: the markers of a 16-bit and a 32-bit cell.
        {0xFFFFFFFE, 0x5, {0x5, 0, 0}},
        {0xFFFFFFFC, 0x1, {0x1, 0, 0}},
        {0xFFFFFFFF, 0x1, {0x1, 0, 0}},
        {0xFFFF, 0x2, {0x2, 0, 0}},
        {0xFFFC, 0x2, {0x2, 0, 0}},
        // A set value that is no marker: its low four bits are the state.
        {0xFFFB, 0x0, {0, 0, 0xB}},
        {0xFFFFFFFB, 0x4, {0x4, 0x4, 0xB}},
        {0x10, 0x1, {0x1, 0x1, 0}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << std::hex << "cell 0x" << c.cell
                                        << " value 0x" << c.value);
        const ThrottleStep step = throttleReading(c.value, c.cell);
        EXPECT_EQ(c.step.cell, step.cell);
        EXPECT_EQ(c.step.started, step.started);
        EXPECT_EQ(c.step.ended, step.ended);
    }
}

TEST(ThrottleTransitions, FirstReadingAfterTheStartUpGateIsJudged)
{
    // The gate marked the cell while the host drivers came up.
    const ThrottleStep first = throttleReading(0xF, 0xFFFFFFFE, true);
    EXPECT_EQ(0xFU, first.started);
    // A marker left by a Set is no start value.
    EXPECT_EQ(0U, throttleReading(0xF, 0xFFFF, true).started);
    // Later, a marked cell means the state in between is unknown.
    EXPECT_EQ(0U, throttleReading(0xF, 0xFFFFFFFE, false).started);
}

TEST(MonitorTexts, SpeedCodesAndEntries)
{
    // The index is the speed code. The last element, code 6, checks that the first code past the
    // table is already undefined.
    const std::vector<std::string> texts{"Undefined", "2.5GT/s",  "5.0GT/s",
                                         "8.0GT/s",   "16.0GT/s", "32.0GT/s",
                                         "Undefined"};
    for (unsigned code = 0; code < texts.size(); ++code)
    {
        EXPECT_EQ(texts[code], pcieSpeedText(code)) << code;
    }
    EXPECT_EQ("Undefined", pcieSpeedText(0xFFFFFFFFU));
    const MonitorEvent width = linkWidthEvent(5, 8);
    EXPECT_EQ("OAM_5 PCIe Link,Link Width,16,8", width.args);
    EXPECT_EQ("OAM5_GPU PCIe Abnormal Width Change. Rated: 16 Current: 8",
              width.message);
    // The cause is passed as a bit number, not as a mask: 3 stands for bit 0x8, which is PWRBRK.
    const MonitorEvent end = throttleEndEvent(3, 3);
    EXPECT_EQ(6U, end.level);
    EXPECT_EQ("OAM_3 throttle state - PWRBRK - deassert", end.message);
}

} // namespace
