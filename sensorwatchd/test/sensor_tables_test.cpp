// The sensor monitor's pure parts: the read tables, the configuration
// reader, the threshold levels, the UBB names and the product matching.

#include "product.hpp"
#include "read_tables.hpp"
#include "reading_store.hpp"
#include "sensor_config.hpp"
#include "thresholds.hpp"
#include "ubb_sensor_names.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sensorwatchd
{
namespace
{

// A quiet NaN compares false with every number, so the threshold tests use it both as a reading
// that crosses nothing and as a bound that limits nothing.
const double nan = std::numeric_limits<double>::quiet_NaN();

// Handed to the configuration reader as its test for supported names. It asks the real read table,
// so a name in a test configuration is kept only if that table holds it.
bool known(const std::string& name)
{
    return sensorReadFunctions.count(name) != 0;
}

// A name absent from the table makes at() throw, so a mistyped name fails the test instead of
// passing as the missing value -1. The number goes to the reader separately and need not match the
// digits in the name.
double read(const std::string& name, int32_t num)
{
    return readSensorValue(sensorReadFunctions.at(name), num);
}

TEST(ReadTables, HoldEveryNameOnce)
{
    // The sizes are pinned, so adding or dropping a table entry has to be matched here.
    EXPECT_EQ(535U, sensorReadFunctions.size());
    EXPECT_EQ(27U, sensorFields.size());
    EXPECT_EQ(17U, consolidatedTempTable.size());
    EXPECT_EQ(85, consolidatedTempTable[15].fixedLimit);
    EXPECT_EQ("xyz.openbmc_project.RetimerMon",
              consolidatedTempTable[13].service);
    for (const char* name :
         {"UBB_FPGA_0V72_VR_TEMP", "OAM_4_5_6_7_3V3_VR_TEMP",
          "OAM_6_7_HSC_CURRENT", "UBB_FPGA_3V3_VR_STATUS", "IBC_STATUS",
          "OAM_3_IBC_2_CURRENT", "OAM_5_085_HBM_VR_TEMP",
          "OAM_0_VDDCR_SOC_A_VR_VOLTAGE", "FATAL_CONSOLIDATED_TEMP"})
    {
        EXPECT_TRUE(known(name)) << name;
    }
    EXPECT_FALSE(known("OAM_0_1_2_3_3V3_VR_STATUS_X"));
    EXPECT_FALSE(known("RETIMER_0_1_2_3_1V8_VR_TEMP"));
}

// The board with base power on and the OAM readings of one situation.
class PoweredReadings : public testing::Test
{
  protected:
    // The store and base_pwr_status are globals shared by the tests, so the fixture sets them
    // again before each one. Die temperatures run from 40 to 47, which makes OAM 7 the warmest,
    // and eight powers of 100 add up to 800.
    void SetUp() override
    {
        base_pwr_status = 1;
        readingStore.oamPresentMask = 0xFF;
        for (unsigned n = 0; n < oamCount; ++n)
        {
            readingStore.dieTemp[n] = 40 + static_cast<int>(n);
            readingStore.hbmTemp[n] = 50;
            readingStore.gpuPower[n] = 100;
            readingStore.oamSetupDone[n] = true;
            readingStore.hostDriverUp[n] = true;
            readingStore.hbmSlowdownTemp[n] = 115;
            readingStore.hbmWarningHigh[n] = 115.0;
        }
    }
    // Only the power flag is put back. Readings stay in the store, and fields that SetUp does not
    // write, such as oamVrTemp, keep what a test left there.
    void TearDown() override
    {
        base_pwr_status = 0;
    }
};

TEST_F(PoweredReadings, ReadersFollowTheStore)
{
    // The first index, 1, belongs to the IBC_2 names and the second is the OAM. Both reads below
    // pass 7 and so reach this one cell, whichever OAM their name mentions.
    readingStore.oamVrTemp[1][7] = 61;
    EXPECT_EQ(61.0, read("OAM_7_IBC_2_TEMP", 7));
    EXPECT_EQ(61.0, read("OAM_0_IBC_2_TEMP", 7)); // the number picks the OAM
    EXPECT_EQ(47.0, read("GPU_WARMEST_DIE_TEMP", 0));
    EXPECT_EQ(50.0, read("GPU_3_MEMORY_TEMP", 3));
    EXPECT_EQ(800.0, read("GPU_TOTAL_POWER", 0));
    EXPECT_EQ(65535.0, read("CRITICAL_CONSOLIDATED_TEMP", 0));

    // One present OAM without a die temperature makes the whole maximum missing, although the
    // others still hold 40 to 47. Clearing bit 5 of the mask, 0xFF to 0xDF, lifts that: the -1
    // stays in the store, yet the result is 47 again.
    readingStore.dieTemp[5] = -1;
    EXPECT_EQ(-1.0, read("GPU_WARMEST_DIE_TEMP", 0));
    readingStore.oamPresentMask = 0xDF;               // OAM 5 absent
    EXPECT_EQ(47.0, read("GPU_WARMEST_DIE_TEMP", 0)); // all eight count
}

TEST_F(PoweredReadings, TotalPowerIsMissingWhileATermIs)
{
    // The marker must not enter the sum: seven times 100 minus 128 would give a plausible 572,
    // where the reader has to report -1.
    readingStore.gpuPower[2] = -128; // the power-off marker
    EXPECT_EQ(-1.0, read("GPU_TOTAL_POWER", 0));
    // The power is restored first, so that the unfinished setup of OAM 4 is the only possible
    // cause of the second -1.
    readingStore.gpuPower[2] = 100;
    readingStore.oamSetupDone[4] = false;
    EXPECT_EQ(-1.0, read("GPU_TOTAL_POWER", 0));
}

TEST_F(PoweredReadings, BasePowerOffInvalidatesTheGpuReadings)
{
    base_pwr_status = 0;
    // Set to true so that the check after the read shows the reader itself cleared it.
    readingStore.energySamples[3].valid = true;
    // Reading has a side effect here: with base power off the reader also overwrites the stored
    // power with -1 and invalidates the energy sample. The store checks therefore have to follow
    // the read.
    EXPECT_EQ(-1.0, read("GPU_3_POWER", 3));
    EXPECT_EQ(-1, readingStore.gpuPower[3]);
    EXPECT_FALSE(readingStore.energySamples[3].valid);
    EXPECT_EQ(-1.0, read("GPU_3_MEMORY_TEMP", 3));
    EXPECT_EQ(-1, readingStore.hbmTemp[3]);
    // The pair temperatures ignore base power.
    for (unsigned i = 0; i < 4; ++i)
        readingStore.oamPairHscTemp[i] = 30 + static_cast<int>(i);
    // The four pairs hold 30 to 33, so the maximum is 33 even with base_pwr_status at 0.
    EXPECT_EQ(33.0, read("GPU_WARMEST_HSC_TEMP", 0));
}

TEST_F(PoweredReadings, NumbersOutsideTheOamsAreMissing)
{
    // Valid numbers are 0 to 7, so -1 and 8 are the nearest values outside. The check applies to
    // names with a fixed OAM and to the warmest-of-all name alike.
    for (int32_t num : {-1, 8, 1000})
    {
        EXPECT_EQ(-1.0, read("GPU_WARMEST_MEMORY_TEMP", num)) << num;
        EXPECT_EQ(-1.0, read("GPU_3_POWER", num)) << num;
        EXPECT_EQ(-1.0, read("OAM_0_IBC_TEMP", num)) << num;
    }
    EXPECT_EQ(50.0, read("GPU_WARMEST_MEMORY_TEMP", 7));
}

TEST(ScaleReading, MapsOntoTheReference)
{
    // The arguments are the device's own limit, the reference limit and the reading; the result is
    // reading * reference / limit. In the second case 80 * 95 / 115 gives about 66.1.
    EXPECT_EQ(80.0, scaleReading(115, 115, 80.0));
    EXPECT_NEAR(95.0 * 80 / 115, scaleReading(115, 95, 80.0), 1e-9);
    // Scaling would give 130 * 115 / 100 = 149.5, but the reading is already above the cap of 116
    // and comes back unchanged. In the next case 110 scales to 126.5 and is cut to 116.
    EXPECT_EQ(130.0, scaleReading(100, 115, 130.0));
    EXPECT_EQ(116.0, scaleReading(100, 115, 110.0)); // capped at ref + 1
}

// ---- the configuration reader

struct Parsed
{
    std::vector<SensorConfig> records;
    std::string lines;
};

// Runs the reader on text held in memory; the path only serves as the label in its messages.
// Stdout is captured because skipped pieces are reported there, and the capture must end before
// another begins, since googletest allows one at a time.
Parsed parse(const std::string& text, ConfigScope scope = ConfigScope::common,
             int oam = -1)
{
    Parsed out;
    testing::internal::CaptureStdout();
    parseSensorConfigText(out.records, text, "/cfg/test.json", scope, oam,
                          known);
    out.lines = testing::internal::GetCapturedStdout();
    return out;
}

// Returns a pointer into p.records, or null if the name is absent, so the Parsed object must
// outlive the pointer.
const SensorConfig* find(const Parsed& p, const std::string& name)
{
    for (const auto& r : p.records)
        if (r.name == name)
            return &r;
    return nullptr;
}

TEST(SensorConfigReader, DefaultsOfAnEmptySensor)
{
    auto p = parse(R"({"UBB_POWER": {}})");
    ASSERT_EQ(1U, p.records.size());
    const auto& r = p.records[0];
    EXPECT_EQ(1, r.frequency);
    EXPECT_EQ(1, r.windowSize);
    EXPECT_EQ("", r.subdir);
    EXPECT_EQ(0, r.num);
    // -1 marks a bound or value as not set, which is why it is the default and not 0.
    for (double b : {r.fatalHigh, r.fatalLow, r.criticalHigh, r.criticalLow,
                     r.warningHigh, r.warningLow, r.lastValue, r.lastStatus})
        EXPECT_EQ(-1.0, b);
    EXPECT_FALSE(r.fatalLog || r.criticalLog || r.warningLog);
}

// One malformed piece per row: its line, and the good sensor beside it
// still read.
TEST(SensorConfigReader, BadPiecesAreSkippedWithTheirLine)
{
    struct Case
    {
        const char* what;
        std::string text;
        std::string line;    // "" for no line
        bool goodSensorKept; // UBB_POWER read beside it
        bool badSensorKept;  // GPU_0_POWER read
    };
    const std::string good = R"("UBB_POWER": {"Subdir": "power/"})";
    auto with = [&](const std::string& bad) {
        return "{" + good + ", \"GPU_0_POWER\": " + bad + "}";
    };
    // 200000 nested arrays inside one sensor. A parser that recursed without a limit could run out
    // of stack, so the whole file is refused and the good sensor is lost with it.
    const std::string deep =
        std::string(200000, '[') + std::string(200000, ']');
    // The rows show three outcomes. Text that does not parse, or whose top level is not an object,
    // yields no sensors; a wrong type inside a sensor drops that sensor alone; a count of 0 keeps
    // the sensor and replaces the count with 1.
    const Case cases[] = {
        {"unparsable", "{\"UBB_POWER\": ",
         "config readings JSON parser "
         "failure. FILENAME = /cfg/test.json",
         false, false},
        {"nested too deeply", with(R"({"Threshold": {"Fatal": )" + deep + "}}"),
         "config readings JSON parser failure. FILENAME = /cfg/test.json",
         false, false},
        {"array top level", "[" + std::string("{") + good + "}]",
         "/cfg/test.json is not a JSON object", false, false},
        {"number top level", "5", "is not a JSON object", false, false},
        {"null top level", "null", "is not a JSON object", false, false},
        {"sensor not an object", with("7"),
         "/cfg/test.json: GPU_0_POWER skipped, the sensor is not a JSON object",
         true, false},
        {"Subdir a number", with(R"({"Subdir": 4})"),
         "GPU_0_POWER skipped, Subdir is not a string", true, false},
        {"Threshold 5", with(R"({"Threshold": 5})"),
         "GPU_0_POWER skipped, Threshold is not a JSON object", true, false},
        {"Log yes",
         with(R"({"Threshold": {"Warning": {"High": 3, "Log": "yes"}}})"),
         "GPU_0_POWER skipped, Threshold.Warning.Log is not a boolean", true,
         false},
        {"bound a string", with(R"({"Threshold": {"Fatal": {"Low": "1"}}})"),
         "Threshold.Fatal.Low is not a number", true, false},
        {"Frequency a string", with(R"({"Frequency": "2"})"),
         "Frequency is not a number", true, false},
        {"Frequency 0", with(R"({"Frequency": 0})"),
         "/cfg/test.json: GPU_0_POWER Frequency is 0, using 1", true, true},
        {"Window_size 0", with(R"({"Window_size": 0})"),
         "GPU_0_POWER Window_size is 0, using 1", true, true},
        {"unknown name", R"({"UBB_POWER": {}, "NOT_A_SENSOR": {}})",
         "NOT_A_SENSOR Vorel Sensor not supported. NAME = NOT_A_SENSOR", true,
         false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto p = parse(c.text);
        EXPECT_NE(std::string::npos, p.lines.find(c.line)) << p.lines;
        EXPECT_EQ(c.goodSensorKept, find(p, "UBB_POWER") != nullptr);
        EXPECT_EQ(c.badSensorKept, find(p, "GPU_0_POWER") != nullptr);
    }
}

TEST(SensorConfigReader, CountsAreCutAndWrapped)
{
    struct Case
    {
        const char* value;
        uint16_t frequency;
    };
    // The fraction is cut, then the count wraps to 16 bits, and a resulting 0 becomes 1. So 65537
    // - 65536 gives 1, -1 gives 65535, and false counts as 0 and ends as 1. Booleans pass as
    // numbers here, while a string drops the sensor.
    const Case cases[] = {{"2.9", 2},   {"65537", 1},  {"0", 1},   {"true", 1},
                          {"false", 1}, {"-1", 65535}, {"1e30", 1}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value);
        auto p = parse(std::string(R"({"UBB_POWER": {"Frequency": )") +
                       c.value + "}}");
        ASSERT_EQ(1U, p.records.size());
        EXPECT_EQ(c.frequency, p.records[0].frequency);
    }
}

TEST(SensorConfigReader, ThresholdLevels)
{
    // High wins over Value for Fatal, and Value stands in for a missing High in Critical. Log
    // defaults to true once a level has a bound. An empty array as Threshold, or a number as a
    // level, leaves the bounds unset but keeps the sensor, unlike a Threshold of 5, which drops
    // it.
    auto p = parse(R"({
        "GPU_0_POWER": {"Threshold": {"Warning": {"Value": 70},
                                      "Fatal": {"High": 100, "Value": 90}}},
        "GPU_1_POWER": {"Threshold": {"Critical": {"Value": 90, "Log": false},
                                      "Warning": {"Low": 5}}},
        "GPU_2_POWER": {"Threshold": {"Fatal": {"Log": true}}},
        "GPU_3_POWER": {"Threshold": []},
        "GPU_4_POWER": {"Threshold": {"Fatal": 3}}})");
    // Stops the test here if a sensor was dropped, because the results of find are dereferenced
    // below without a null check.
    ASSERT_EQ(5U, p.records.size());
    const auto* a = find(p, "GPU_0_POWER");
    EXPECT_EQ(-1.0, a->warningHigh); // Value is not read for Warning
    EXPECT_FALSE(a->warningLog);
    EXPECT_EQ(100.0, a->fatalHigh);
    EXPECT_TRUE(a->fatalLog);
    const auto* b = find(p, "GPU_1_POWER");
    EXPECT_EQ(90.0, b->criticalHigh);
    EXPECT_FALSE(b->criticalLog);
    EXPECT_EQ(5.0, b->warningLow);
    EXPECT_TRUE(b->warningLog);
    EXPECT_FALSE(find(p, "GPU_2_POWER")->fatalLog); // no bound, no switch
    EXPECT_EQ(-1.0, find(p, "GPU_3_POWER")->fatalHigh);
    EXPECT_EQ(-1.0, find(p, "GPU_4_POWER")->fatalHigh);
}

TEST(SensorConfigReader, PerOamFileNamesAndNumbers)
{
    // In the OAM scope the reader puts OAM_3_ before each name and takes the number from the
    // argument, so the Num of 6 is ignored. The prefix comes before the name check: DIE_TEMP is
    // refused as OAM_3_DIE_TEMP.
    auto p = parse(R"({"IBC_TEMP": {"Num": 6}, "DIE_TEMP": {}})",
                   ConfigScope::oam, 3);
    ASSERT_EQ(1U, p.records.size());
    EXPECT_EQ("OAM_3_IBC_TEMP", p.records[0].name);
    EXPECT_EQ(3, p.records[0].num);
    EXPECT_NE(std::string::npos,
              p.lines.find("OAM_3_DIE_TEMP Vorel Sensor not supported"));
    // In the common scope Num does count, and its fraction is cut: 5.7 becomes 5.
    auto q = parse(R"({"GPU_WARMEST_MEMORY_TEMP": {"Num": 5.7}})");
    EXPECT_EQ(5, q.records.at(0).num);
}

TEST(SensorConfigReader, MissingFileGivesItsTwoLines)
{
    std::vector<SensorConfig> list;
    testing::internal::CaptureStdout();
    // A missing file is reported twice, first as not found and then as a parser failure, and the
    // list stays empty.
    loadSensorConfigs(list, "/nonexistent/x.json", ConfigScope::common, -1,
                      known);
    const std::string lines = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(list.empty());
    EXPECT_NE(std::string::npos, lines.find("config JSON file not found."));
    EXPECT_NE(std::string::npos,
              lines.find("config readings JSON parser failure. FILENAME = "
                         "/nonexistent/x.json"));
}

TEST(SensorConfigRegistry, ReadersWaitForThePublication)
{
    SensorConfigRegistry registry;
    SensorConfig found;
    // The lookup may start before or after the publication, and the test holds either way: an
    // early one blocks until publish. Without the publish call the join below could wait forever.
    // The variable found is read only after the join, so the two threads never touch it together.
    std::thread reader([&] { found = registry.lookup("OAM_1_IBC_VOLTAGE"); });
    SensorConfig record;
    record.name = "OAM_1_IBC_VOLTAGE";
    record.warningHigh = 13.5;
    SensorConfig later = record;
    later.warningHigh = 14.0; // the last record of a name wins
    registry.publish({record, later});
    reader.join();
    EXPECT_EQ(14.0, found.warningHigh);
    // An unknown name yields a default record whose bounds are 0.0, not the -1 of a parsed sensor.
    // A caller has to look at the empty name, since 0.0 would pass for a real bound.
    const SensorConfig absent = registry.lookup("NONE");
    EXPECT_EQ("", absent.name);
    EXPECT_EQ(0.0, absent.warningHigh);
}

// ---- thresholds

TEST(Thresholds, LevelsAndSeverity)
{
    ThresholdBounds high;
    high.warningHigh = 80;
    high.criticalHigh = 90;
    high.fatalHigh = 100;
    struct Case
    {
        double value;
        std::vector<ThresholdSide> active;
        double severity;
    };
    // Only the highest level crossed is active: 95 exceeds both 80 and 90 but reports critical
    // alone. Severity is 1 with no level active, then 2, 3 and 4 for warning, critical and fatal.
    const Case cases[] = {
        {70, {}, 1.0},
        {80, {}, 1.0}, // equal does not exceed
        {85, {warningHighSide}, 2.0},
        {95, {criticalHighSide}, 3.0},
        {105, {fatalHighSide}, 4.0},
        {nan, {}, 1.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value);
        const auto v = evaluateThresholds(high, c.value, true);
        // The equal count, together with the check of each expected side, proves that no other
        // side is active.
        EXPECT_EQ(c.active.size(), v.activeCount);
        for (ThresholdSide side : c.active)
            EXPECT_TRUE(v.active[side]);
        EXPECT_EQ(c.severity, v.severity);
    }
    ThresholdBounds gap; // no critical high: warning reaches up to fatal
    gap.warningHigh = 80;
    gap.fatalHigh = 100;
    EXPECT_TRUE(evaluateThresholds(gap, 95, true).active[warningHighSide]);
    // A NaN fatal bound does not end the warning range either, so even 500 stays a warning.
    gap.fatalHigh = nan;
    EXPECT_TRUE(evaluateThresholds(gap, 500, true).active[warningHighSide]);
}

TEST(Thresholds, LowBoundsOnlyWithBasePower)
{
    ThresholdBounds low;
    low.warningLow = 20;
    low.criticalLow = 10;
    low.fatalLow = 5;
    // The value 1 lies below all three bounds, yet nothing is active while the base power argument
    // is false.
    EXPECT_EQ(0U, evaluateThresholds(low, 1, false).activeCount);
    EXPECT_TRUE(evaluateThresholds(low, 1, true).active[fatalLowSide]);
    EXPECT_TRUE(evaluateThresholds(low, 7, true).active[criticalLowSide]);
    const auto w = evaluateThresholds(low, 15, true);
    EXPECT_TRUE(w.active[warningLowSide]);
    EXPECT_EQ(2.0, w.severity);
    // As a real bound, -1 would make -3 fatal. It counts as unset, so -3 falls to the critical
    // level, whose bound is 10.
    low.fatalLow = -1.0;
    EXPECT_FALSE(boundSet(low.fatalLow));
    EXPECT_TRUE(evaluateThresholds(low, -3, true).active[criticalLowSide]);
}

// ---- names and product

TEST(UbbSensorNames, TheFixedSet)
{
    EXPECT_TRUE(isUbbSensorName("IBC_STATUS"));
    EXPECT_TRUE(isUbbSensorName("RETIMER_4_5_6_7_1V8_VR_TEMP"));
    EXPECT_TRUE(isUbbSensorName("UBB_TEMP_FRONT"));
    EXPECT_FALSE(isUbbSensorName("OAM_0_1_HSC_TEMP"));
    EXPECT_FALSE(isUbbSensorName("OAM_0_1_2_3_3V3_VR_VOLTAGE"));
    EXPECT_FALSE(isUbbSensorName("ubb_temp_front"));
    // A prefix is not enough: this sensor has a reader in the table but does not belong to the
    // fixed set.
    EXPECT_FALSE(isUbbSensorName("UBB_POWER"));
}

TEST(UbbSensorNames, BuiltOnceWhenThreadsRace)
{
    std::vector<std::thread> threads;
    std::atomic<int> hits{0};
    // Each true adds 1, so a total of 8 means every thread saw the complete set, including those
    // that called while it was being built.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { hits += isUbbSensorName("IBC_TEMP"); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(8, hits);
}

TEST(Product, NamesAndPowerCapReferences)
{
    struct Case
    {
        const char* fruName;
        const char* product;
        unsigned powerCap;
    };
    // Product and cap are matched separately, so one can be found without the other: the ninth row
    // has a cap of 95 but no product, the tenth a product but a cap of 0. A longer model suffix
    // can change the cap, 85 to 90, while the product stays the same.
    const Case cases[] = {
        {"UBB QZ755 AC Board", "QZ755 AC", 95},
        {"UBB QZ755 Board", "QZ755", 95},
        {"UBB QZ700X Baseboard", "QZ700", 85},
        {"UBB QZ700XHF Baseboard", "QZ700", 90},
        {"X QZ700XHF QZ725 Y", "QZ700", 90}, // the smaller key first
        {"UBB QZ725DLC x", "QZ725", 95},
        {"UBB QZ725X x", "QZ725", 95},
        {"UBB QZ708X x", "QZ708", 85},
        {"UBB QZ758 x", "", 95},
        {"QZ750", "QZ750", 0}, // no blanks around the model
        {"UBB Baseboard", "", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.fruName);
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.product, productOfName(c.fruName));
        EXPECT_EQ(c.powerCap, powerCapOfName(c.fruName));
        const std::string lines = testing::internal::GetCapturedStdout();
        // A cap of 0 means no reference matched, so there is no value to look for in the output.
        if (c.powerCap != 0)
        {
            EXPECT_NE(
                std::string::npos,
                lines.find(", using ref value " + std::to_string(c.powerCap)));
        }
    }
}

} // namespace
} // namespace sensorwatchd
