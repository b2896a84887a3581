/*
 * Wires property names to handlers and owns the storage between them. propertyTable leads from a
 * property to a metric id and a row; the id selects the handler in metricTable, while type, row
 * and OAM select the cell. One metric can own several cells, so writeNotAvailable walks
 * propertyTable the other way, from a metric to all its properties. The caches are global to the
 * process and indexed without bounds checks, so a row or OAM outside the declared sizes would
 * touch foreign memory.
 */
#include "metric_table.hpp"

#include "handlers.hpp"

namespace gpumetricd
{

// The position must equal the id, because readMetric indexes the table with the metric number and
// does not search for it. The three bandwidth groups follow from that: the link is the id minus
// 13, 20 or 27, so id 23 is refreshReadBw<3>. The table is not const since accepted writes raise
// setFlag, which starts at zero for every OAM.
std::array<MetricEntry, metricCount> metricTable{{
    MetricEntry{0, refreshCpuTemp, {}},
    MetricEntry{1, refreshEnergyAccumulator, {}},
    MetricEntry{2, refreshMaxBoardPower, {}},
    MetricEntry{3, refreshCurrentCardPower, {}},
    MetricEntry{4, refreshSelectedCardPower, {}},
    MetricEntry{5, refreshMemBandwidth, {}},
    MetricEntry{6, refreshEccUnCorrectedErrCnt, {}},
    MetricEntry{7, refreshMemClkFclk, {}},
    MetricEntry{8, refreshMaxMemClkFclk, {}},
    MetricEntry{9, refreshGfxFrequencyRange, {}},
    MetricEntry{10, refreshMaxcTDP, {}},
    MetricEntry{11, refreshGfxClkFreqLimits, {}},
    MetricEntry{12, refreshDfPstate, {}},
    MetricEntry{13, refreshTDP, {}},
    MetricEntry{14, refreshAggregateBw<1>, {}},
    MetricEntry{15, refreshAggregateBw<2>, {}},
    MetricEntry{16, refreshAggregateBw<3>, {}},
    MetricEntry{17, refreshAggregateBw<4>, {}},
    MetricEntry{18, refreshAggregateBw<5>, {}},
    MetricEntry{19, refreshAggregateBw<6>, {}},
    MetricEntry{20, refreshAggregateBw<7>, {}},
    MetricEntry{21, refreshReadBw<1>, {}},
    MetricEntry{22, refreshReadBw<2>, {}},
    MetricEntry{23, refreshReadBw<3>, {}},
    MetricEntry{24, refreshReadBw<4>, {}},
    MetricEntry{25, refreshReadBw<5>, {}},
    MetricEntry{26, refreshReadBw<6>, {}},
    MetricEntry{27, refreshReadBw<7>, {}},
    MetricEntry{28, refreshWriteBw<1>, {}},
    MetricEntry{29, refreshWriteBw<2>, {}},
    MetricEntry{30, refreshWriteBw<3>, {}},
    MetricEntry{31, refreshWriteBw<4>, {}},
    MetricEntry{32, refreshWriteBw<5>, {}},
    MetricEntry{33, refreshWriteBw<6>, {}},
    MetricEntry{34, refreshWriteBw<7>, {}},
    MetricEntry{35, refreshMaxSpeedGbps, {}},
    MetricEntry{36, refreshBriselLinkWidth, {}},
    MetricEntry{37, refreshCurrentSpeedGbps, {}},
    MetricEntry{38, refreshHbmCapacity, {}},
    MetricEntry{39, refreshHbmManufacturer, {}},
    MetricEntry{40, refreshHbmPartNumber, {}},
    MetricEntry{41, refreshL0ToRecoveryCount, {}},
    MetricEntry{42, refreshNakReceivedCount, {}},
    MetricEntry{43, refreshNakSentCount, {}},
    MetricEntry{44, refreshReplayCount, {}},
    MetricEntry{45, refreshReplayRolloverCount, {}},
    MetricEntry{46, refreshVendorId, {}},
    MetricEntry{47, refreshDeviceId, {}},
    MetricEntry{48, refreshOamUuid, {}},
    MetricEntry{49, refreshPrimaryPCIeBusNum, {}},
    MetricEntry{50, refreshSecondaryPCIeBusNum, {}},
    MetricEntry{51, refreshSubPCIeBusNum, {}},
    MetricEntry{52, refreshPCIeDeviceNum, {}},
    MetricEntry{53, refreshPCIeType, {}},
    MetricEntry{54, refreshPCIeLinkWidth, {}},
    MetricEntry{55, refreshMaxPCIeLanes, {}},
    MetricEntry{56, refreshPsn, {}},
    MetricEntry{57, refreshIoAggregateP0, {}},
    MetricEntry{58, refreshGpuThrottleState, {}},
    MetricEntry{59, refreshNone, {}},
    MetricEntry{60, refreshJevIdle, {}},
}};

// Indexed by row first, then OAM. propertyTable uses rows 0 to 25 for type 'i', so a new property
// of that type needs a higher i32Rows as well. Cells start at 0, which is neither of the two
// markers and looks like a reading until a handler has run.
std::array<std::array<int32_t, oamCount>, i32Rows> metricCacheI32{};
// Atomic because property reads and the monitors meet in some of these cells. Each cell is a value
// of its own that guards no other data, so relaxed ordering is enough for the accesses here and in
// metric_access.cpp.
std::array<std::array<std::atomic<uint32_t>, oamCount>, u32Rows>
    metricCacheU32{};
// Type 'q' has named members in place of rows; the code that uses it maps row 0 to vendorId and
// any other row to deviceId.
U16Cache metricCacheU16{};
// No row dimension, since PSN is the one property of type 't'. A second one would share its cell,
// because the 't' cases ignore the row.
std::array<uint64_t, oamCount> metricCacheU64{};
// Likewise a single row, for GetEnergyAccumulator, the one property of type 'd'.
std::array<double, oamCount> metricCacheF64{};
// Sized up front, so that every OAM index is valid before the first handler runs; OAM_UUID is its
// one property.
std::vector<std::string> metricCacheStr(oamCount);
// Each record starts with valid false and a card power of -2, the same number as i32NotAvailable.
std::vector<OamPowerRecord> oamPowerRecords(oamCount);

// Registration order; the row is the cell's row in its type's cache.
const std::array<PropertyInfo, metricPropertyCount> propertyTable{{
    PropertyInfo{"cputemp", 'i', 0, 0},
    PropertyInfo{"GetEnergyAccumulator", 'd', 1, 0},
    PropertyInfo{"MaxBoardPower", 'i', 2, 1},
    PropertyInfo{"CurrentCardPower", 'i', 3, 2},
    PropertyInfo{"SelectedCardPower", 'i', 4, 3},
    PropertyInfo{"GetMaxMemBW", 'i', 5, 4},
    PropertyInfo{"UtilizationBW", 'i', 5, 5},
    PropertyInfo{"ReadEccUnCorrectedErrCnt", 'i', 6, 6},
    PropertyInfo{"Get_mem_clk", 'i', 7, 7},
    PropertyInfo{"Get_fclk", 'i', 7, 8},
    PropertyInfo{"Get_max_mem_clk", 'i', 8, 9},
    PropertyInfo{"Get_max_fclk", 'i', 8, 10},
    PropertyInfo{"AbsMaxGfxFrequency", 'i', 9, 11},
    PropertyInfo{"AbsMinGfxFrequency", 'i', 9, 12},
    PropertyInfo{"ReadMaxcTDP", 'i', 10, 13},
    PropertyInfo{"ReadGFXCLKFreqLimit_max", 'i', 11, 14},
    PropertyInfo{"ReadGFXCLKFreqLimit_min", 'i', 11, 15},
    PropertyInfo{"dfpstate_fclk", 'i', 12, 16},
    PropertyInfo{"dfpstate_memclk", 'i', 12, 17},
    PropertyInfo{"dfpstate_uclk", 'i', 12, 18},
    PropertyInfo{"ReadTDP", 'i', 13, 19},
    PropertyInfo{"Aggreaget_BW_G1", 'u', 14, 0},
    PropertyInfo{"Aggreaget_BW_G2", 'u', 15, 1},
    PropertyInfo{"Aggreaget_BW_G3", 'u', 16, 2},
    PropertyInfo{"Aggreaget_BW_G4", 'u', 17, 3},
    PropertyInfo{"Aggreaget_BW_G5", 'u', 18, 4},
    PropertyInfo{"Aggreaget_BW_G6", 'u', 19, 5},
    PropertyInfo{"Aggreaget_BW_G7", 'u', 20, 6},
    PropertyInfo{"Read_BW_G1", 'u', 21, 7},
    PropertyInfo{"Read_BW_G2", 'u', 22, 8},
    PropertyInfo{"Read_BW_G3", 'u', 23, 9},
    PropertyInfo{"Read_BW_G4", 'u', 24, 10},
    PropertyInfo{"Read_BW_G5", 'u', 25, 11},
    PropertyInfo{"Read_BW_G6", 'u', 26, 12},
    PropertyInfo{"Read_BW_G7", 'u', 27, 13},
    PropertyInfo{"Write_BW_G1", 'u', 28, 14},
    PropertyInfo{"Write_BW_G2", 'u', 29, 15},
    PropertyInfo{"Write_BW_G3", 'u', 30, 16},
    PropertyInfo{"Write_BW_G4", 'u', 31, 17},
    PropertyInfo{"Write_BW_G5", 'u', 32, 18},
    PropertyInfo{"Write_BW_G6", 'u', 33, 19},
    PropertyInfo{"Write_BW_G7", 'u', 34, 20},
    PropertyInfo{"Read_JEV_Idle", 'u', 60, 35},
    PropertyInfo{"MaxSpeedGbps", 'i', 35, 20},
    PropertyInfo{"BriselLinkWidth", 'i', 36, 21},
    PropertyInfo{"CurrentSpeedGbps", 'i', 37, 22},
    PropertyInfo{"CapacityMiB", 'i', 38, 23},
    PropertyInfo{"Manufacturer", 'i', 39, 24},
    PropertyInfo{"PartNumber", 'i', 40, 25},
    PropertyInfo{"L0ToRecoveryCount", 'u', 41, 21},
    PropertyInfo{"NAKReceivedCount", 'u', 42, 22},
    PropertyInfo{"NAKSentCount", 'u', 43, 23},
    PropertyInfo{"ReplayCount", 'u', 44, 24},
    PropertyInfo{"ReplayRolloverCount", 'u', 45, 25},
    PropertyInfo{"VendorId", 'q', 46, 0},
    PropertyInfo{"DeviceId", 'q', 47, 1},
    PropertyInfo{"OAM_UUID", 's', 48, 0},
    PropertyInfo{"PrimaryPCIeBusNum", 'u', 49, 26},
    PropertyInfo{"SecondaryPCIeBusNum", 'u', 50, 27},
    PropertyInfo{"SubPCIeBusNum", 'u', 51, 28},
    PropertyInfo{"PCIeDeviceNum", 'u', 52, 29},
    PropertyInfo{"PCIeType", 'u', 53, 30},
    PropertyInfo{"PCIeLinkWidth", 'u', 54, 31},
    PropertyInfo{"MaxPCIeLanes", 'u', 55, 32},
    PropertyInfo{"PSN", 't', 56, 0},
    PropertyInfo{"IO_Aggregate_P0", 'u', 57, 33},
    PropertyInfo{"GPUThrottleState", 'u', 58, 34},
}};

bool isSharedCell(const PropertyInfo& property)
{
    // Tested by metric and not by row, because row numbers repeat between types: row 20 is both
    // Write_BW_G7 and MaxSpeedGbps. These three metrics have one property each, in rows 30, 31 and
    // 34 of the 'u' cache.
    return property.metric == 53 || property.metric == 54 ||
           property.metric == 58;
}

// For metric 12 and OAM 3 this sets column 3 of rows 16, 17 and 18 in metricCacheI32 to -2. A
// metric without properties, such as 59, changes nothing.
void writeNotAvailable(int metric, int oam)
{
    for (const PropertyInfo& p : propertyTable)
    {
        // The scan goes on after a match, since a metric's further properties need the marker too;
        // stopping at the first would leave Get_fclk with an old value when metric 7 fails.
        if (p.metric != metric)
        {
            continue;
        }
        switch (p.type)
        {
            case 'i':
                metricCacheI32[p.row][oam] = i32NotAvailable;
                break;
            case 'u':
                // Shared cells get the marker as well, which is why throttleReading has to
                // recognise it as a missing previous state.
                metricCacheU32[p.row][oam].store(u32NotAvailable,
                                                 std::memory_order_relaxed);
                break;
            case 'q':
                (p.row == 0 ? metricCacheU16.vendorId
                            : metricCacheU16.deviceId)[oam] = u16NotAvailable;
                break;
            case 't':
                metricCacheU64[oam] = u64NotAvailable;
                break;
            case 'd':
                metricCacheF64[oam] = f64NotAvailable;
                break;
            case 's':
                metricCacheStr[oam] = strNotAvailable;
                break;
        }
    }
}

} // namespace gpumetricd
