// The pure rules of gpumetricd: the property table, the cell markers, the
// power and boot decoding and the match rules.

#include "host_status.hpp"
#include "metric_access.hpp"
#include "power_state.hpp"

#include <cstring>
#include <map>
#include <set>

#include <gtest/gtest.h>

namespace
{

using namespace gpumetricd;

// Looks a row up by its exact name and returns a reference into the table. An unknown name throws,
// so a misspelt or removed property fails the calling test instead of checking some other row.
const PropertyInfo& property(const std::string& name)
{
    for (const PropertyInfo& p : propertyTable)
    {
        if (name == p.name)
        {
            return p;
        }
    }
    throw std::runtime_error("no property " + name);
}

TEST(PropertyTable, TypesRowsAndMetrics)
{
    std::map<char, int> byType;
    // A type and a row together address one cache cell. A second property with the same pair would
    // overwrite the first one's value, and insert() then reports false.
    std::set<std::pair<char, int>> cells;
    for (const PropertyInfo& p : propertyTable)
    {
        ++byType[p.type];
        EXPECT_TRUE(cells.insert({p.type, p.row}).second) << p.name;
        EXPECT_GE(p.metric, 0);
        EXPECT_LE(p.metric, 60);
        EXPECT_NE(59, p.metric);
    }
    // The counts add up to 67 properties. Adding, removing or retyping a row means changing the
    // count of its type here.
    EXPECT_EQ(26, byType['i']);
    EXPECT_EQ(36, byType['u']);
    EXPECT_EQ(2, byType['q']);
    EXPECT_EQ(1, byType['t']);
    EXPECT_EQ(1, byType['d']);
    EXPECT_EQ(1, byType['s']);
    EXPECT_STREQ("cputemp", propertyTable.front().name);
    EXPECT_STREQ("GPUThrottleState", propertyTable.back().name);
    EXPECT_EQ(35, property("Read_JEV_Idle").row);
    // The id must equal the index, so that a metric number can be used directly as a subscript,
    // and every slot needs a handler to call.
    for (int id = 0; id < metricCount; ++id)
    {
        EXPECT_EQ(id, metricTable[id].id);
        EXPECT_NE(nullptr, metricTable[id].handler);
    }
}

// An absent OAM: every read answers the not-available value of its type,
// then the cell holds the consumed marker, except the three cells the
// monitors compare with.
class AbsentOam : public testing::Test
{
  protected:
    void SetUp() override
    {
        // Bit n stands for OAM n: 0x0F leaves 0 to 3 present, so bit 5 is clear and the OAM used
        // here is absent.
        oamPresentMask.store(0x0F);
    }
    void TearDown() override
    {
        // The mask is a global shared by the whole test program, so later tests need all eight
        // bits set again.
        oamPresentMask.store(0xFF);
    }
    static constexpr int oam = 5;
};

// Each case reads once through readMetric and then looks at the raw cell. For most types the two
// differ: an 'i' read returns -2 and leaves -1 behind. In the last three cases the cell keeps
// 0xFFFFFFFE, the value that was returned.
TEST_F(AbsentOam, NotAvailableThenConsumed)
{
    struct Case
    {
        const char* name;
        MetricValue read;
        MetricValue after; // what the cell holds after the read
    };
    // The energy marker is 2 to the power of 64 because a double cannot hold 0xFFFFFFFFFFFFFFFF
    // exactly: converting that integer rounds up to 18446744073709551616.
    const Case cases[] = {
        {"MaxBoardPower", int32_t{-2}, int32_t{-1}},
        {"SelectedCardPower", int32_t{-2}, int32_t{-1}},
        {"CurrentCardPower", int32_t{-2}, int32_t{-1}},
        {"Aggreaget_BW_G1", uint32_t{0xFFFFFFFE}, uint32_t{0xFFFFFFFF}},
        {"VendorId", uint16_t{0xFFFE}, uint16_t{0xFFFF}},
        {"PSN", uint64_t{0xFFFFFFFFFFFFFFFE}, uint64_t{0xFFFFFFFFFFFFFFFF}},
        {"GetEnergyAccumulator", -1.0, 18446744073709551616.0},
        {"OAM_UUID", std::string("fail"), std::string("busy")},
        {"PCIeType", uint32_t{0xFFFFFFFE}, uint32_t{0xFFFFFFFE}},
        {"PCIeLinkWidth", uint32_t{0xFFFFFFFE}, uint32_t{0xFFFFFFFE}},
        {"GPUThrottleState", uint32_t{0xFFFFFFFE}, uint32_t{0xFFFFFFFE}},
    };
    for (const Case& c : cases)
    {
        const PropertyInfo& p = property(c.name);
        EXPECT_EQ(c.read, readMetric(p, oam)) << c.name;
        // The cell as the next getter would find it without a handler run.
        MetricValue cell;
        // Only 'i' and 'u' have caches indexed by row and OAM. The 'q' branch always looks at
        // vendorId, so a case for the other 'q' property would need a branch of its own. The
        // default branch serves 's'.
        switch (p.type)
        {
            case 'i':
                cell = metricCacheI32[p.row][oam];
                break;
            case 'u':
                cell = metricCacheU32[p.row][oam].load();
                break;
            case 'q':
                cell = metricCacheU16.vendorId[oam];
                break;
            case 't':
                cell = metricCacheU64[oam];
                break;
            case 'd':
                cell = metricCacheF64[oam];
                break;
            default:
                cell = metricCacheStr[oam];
        }
        EXPECT_EQ(c.after, cell) << c.name;
    }
}

// One handler run fills rows 4 and 5, but only the row that was asked for is consumed. Reading
// UtilizationBW therefore leaves -1 in its own row 5 and a fresh -2 in row 4.
TEST_F(AbsentOam, SharedHandlerRunRefreshesTheSiblingCell)
{
    // 123 is neither marker, so finding -2 afterwards shows that the handler wrote this cell.
    metricCacheI32[4][oam] = 123;
    readMetric(property("UtilizationBW"), oam);
    EXPECT_EQ(-2, metricCacheI32[4][oam]); // GetMaxMemBW, fresh, not -1
    EXPECT_EQ(-1, metricCacheI32[5][oam]);
}

// A write raises the set flag of the property's metric for that one OAM. Whether the value also
// reaches the cache depends on the property: the link width 16 and the throttle state 0 are
// stored.
TEST(MetricWrites, FlagsAndSharedCells)
{
    acceptMetricWrite(property("UtilizationBW"), 0, int32_t{7});
    EXPECT_EQ(1, metricTable[5].setFlag[0]);
    acceptMetricWrite(property("PCIeLinkWidth"), 2, uint32_t{16});
    EXPECT_EQ(16U, metricCacheU32[31][2].load());
    EXPECT_EQ(1, metricTable[54].setFlag[2]);
    acceptMetricWrite(property("GPUThrottleState"), 2, uint32_t{0});
    EXPECT_EQ(0U, metricCacheU32[34][2].load());
    // The 77 is planted so that a store would show: it must survive the write of 5 that follows.
    metricCacheU32[16][2].store(77);
    acceptMetricWrite(property("Write_BW_G3"), 2, uint32_t{5});
    EXPECT_EQ(77U, metricCacheU32[16][2].load());
    // The temperature's handler clears its flag on every run.
    acceptMetricWrite(property("cputemp"), 5, int32_t{1});
    EXPECT_EQ(1, metricTable[0].setFlag[5]);
    // The read is what runs the handler, so the flag must be checked as raised before this line
    // and as cleared after it.
    readMetric(property("cputemp"), 5);
    EXPECT_EQ(0, metricTable[0].setFlag[5]);
}

// "PowerOn" contains "On" and "on" differs only in case, yet neither decodes. An empty result
// means the signal says nothing about power, which is different from 0 for "Off".
TEST(PowerRules, TheSignalIsAWholeString)
{
    const struct
    {
        const char* value;
        std::optional<int32_t> signal;
    } cases[] = {
        {"On", 1},
        {"Off", 0},
        {"PowerOn", std::nullopt},
        {"on", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.signal, basePowerFromSignal(powerStatusInterface, c.value))
            << c.value;
    }
    // A valid value is not enough: the interface has to match as well.
    EXPECT_EQ(std::nullopt,
              basePowerFromSignal("xyz.openbmc_project.Other", "On"));
}

// Only the digits 0 to 7 name an OAM, so 8 and X give no result. The last case ends in a valid 3
// but lies outside the OamBoot tree, which shows that the prefix is checked too.
TEST(BootRules, TheOamIsThePathsLastDigit)
{
    struct Case
    {
        const char* path;
        std::optional<unsigned> oam;
    };
    const Case cases[] = {
        {"/xyz/openbmc_project/OamBoot/OAM_3", 3},
        {"/xyz/openbmc_project/OamBoot/OAM_0", 0},
        {"/xyz/openbmc_project/OamBoot/OAM_8", std::nullopt},
        {"/xyz/openbmc_project/OamBoot/OAM_X", std::nullopt},
        {"/xyz/openbmc_project/Other/OAM_3", std::nullopt},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.oam, oamFromBootPath(c.path)) << c.path;
    }
}

// The decoded body of a change signal: the named property of the right type
// changes the state; another type, or no such property, leaves it and the
// decoding does not throw.
TEST(ChangeSignals, OnlyTheNamedPropertyOfItsTypeChangesTheState)
{
    // The boot flag is stored inverted: isOamBooted true must turn notBooted from 1 to 0.
    struct Case
    {
        const char* what;
        ChangedProperties changed;
        int32_t power;     // after starting from -1
        uint8_t notBooted; // OAM 3, after starting from 1
    };
    const Case cases[] = {
        {"string On / bool true",
         {{"BasePowerStatus", sdbus::Variant(std::string("On"))},
          {"isOamBooted", sdbus::Variant(true)}},
         1,
         0},
        {"string Off / bool false",
         {{"BasePowerStatus", sdbus::Variant(std::string("Off"))},
          {"isOamBooted", sdbus::Variant(false)}},
         0,
         1},
        {"whole string only",
         {{"BasePowerStatus", sdbus::Variant(std::string("PowerOn"))}},
         -1,
         1},
        {"wrong types",
         {{"BasePowerStatus", sdbus::Variant(int32_t{1})},
          {"isOamBooted", sdbus::Variant(std::string("true"))}},
         -1,
         1},
        {"other names", {{"Other", sdbus::Variant(std::string("On"))}}, -1, 1},
    };
    for (const Case& c : cases)
    {
        // Both globals are seeded again for each case, so no result carries over. Decoding yields
        // only 0 or 1 for power, so a remaining -1 proves that the signal was ignored.
        basePowerState.store(-1);
        oamNotBooted[3].store(1);
        EXPECT_NO_THROW(decodeBasePowerChange(powerStatusInterface, c.changed,
                                              bootwrightPath))
            << c.what;
        // The path ends in 3, which selects the entry of oamNotBooted seeded above.
        EXPECT_NO_THROW(decodeOamBootChange(oamBootInterface, c.changed,
                                            std::string(oamBootPath) + "/OAM_3",
                                            ":1.7"))
            << c.what;
        EXPECT_EQ(c.power, basePowerState.load()) << c.what;
        EXPECT_EQ(c.notBooted, oamNotBooted[3].load()) << c.what;
    }
    // Leaves the shared state at power off and OAM 3 not booted, not at whatever the last case
    // produced.
    basePowerState.store(0);
    oamNotBooted[3].store(1);
}

// Compares whole strings, so even a reordered key fails. The boot rule has no path key, since each
// OAM signals from its own path and the number is taken from there. In both rules arg0 is the
// interface whose property changed, the first argument of PropertiesChanged.
TEST(MatchRules, ExactTextWithTheTrailingComma)
{
    EXPECT_EQ("type='signal',sender='xyz.openbmc_project.Bootwright',"
              "interface='org.freedesktop.DBus.Properties',"
              "member='PropertiesChanged',"
              "path='/xyz/openbmc_project/Bootwright',"
              "arg0='xyz.openbmc_project.Bootwright.Power_Status',",
              basePowerMatchRule());
    EXPECT_EQ("type='signal',sender='xyz.openbmc_project.Status.OamBoot',"
              "interface='org.freedesktop.DBus.Properties',"
              "member='PropertiesChanged',"
              "arg0='xyz.openbmc_project.OamBoot.Status',",
              oamBootMatchRule());
}

} // namespace
