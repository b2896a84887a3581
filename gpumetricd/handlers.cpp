// The metric handlers over the sideband library.  Most share one shape
// (gate, one library call, conversion, failure line) and are rows of
// runCommon; the temperature and the energy series have their own.

#include "handlers.hpp"

#include "viruzavo64.h"

#include "conversions.hpp"
#include "host_status.hpp"
#include "log.hpp"
#include "metric_table.hpp"
#include "power_state.hpp"
#include "time.hpp"

#include <cstring>
#include <string>

namespace gpumetricd
{

namespace
{

// The out-values of one library call.
struct Readings
{
    // Three cells serve the widest call, readHbmInfo; 64 bits are needed for readPsn. Cells that a
    // reader does not fill stay zero.
    uint64_t value[3] = {};
    char text[uuidBufferSize] = {};
};

// One metric of the common shape: its library call with the fixed
// arguments, how its readings become cells, and its failure line's words.
struct CommonMetric
{
    // The metric's number in the table, not its cache row: maxBoardPower is metric 2 but stores
    // into metricCacheI32 row 1.
    int metric;
    // Returns the library's result, where 0 means success; out may be used only then.
    int (*read)(uint8_t oam, Readings& out);
    void (*store)(int oam, const Readings& in);
    // Starts with a space because it follows the OAM number directly, as in "Failed to get OAM3
    // tdp".
    const char* logWord;
};

// Ends in one of two ways: store writes fresh readings, or writeNotAvailable marks the metric, so
// a failed read does not leave an old value looking current. An absent OAM, or one whose host
// driver is down, costs no library call.
void runCommon(const CommonMetric& m, int oam)
{
    if (!presentWithHostDriver(oam))
    {
        writeNotAvailable(m.metric, oam);
        return;
    }
    Readings readings;
    if (m.read(static_cast<uint8_t>(oam), readings) == 0)
    {
        m.store(oam, readings);
        return;
    }
    // The host status is asked for after the failure, and the line is logged only for a result of
    // 1; the metric is marked either way.
    if (checkHostStatus(oam) == 1)
    {
        GM_LOG(3) << "Failed to get OAM" << oam << m.logWord;
    }
    writeNotAvailable(m.metric, oam);
}

// Readers: the library call with its fixed arguments, out-values in order.
template <int (*Call)(uint8_t, uint16_t*)>
int readU16(uint8_t oam, Readings& out)
{
    // The library writes through a 16-bit pointer, so it gets a local of that width, which is then
    // widened into the 64-bit cell whatever the byte order.
    uint16_t value = 0;
    const int rc = Call(oam, &value);
    out.value[0] = value;
    return rc;
}

// Taking the library function as a template argument yields a plain function without state, which
// fits CommonMetric::read and lets the rows be constexpr.
template <int (*Call)(uint8_t, uint32_t*)>
int readU32(uint8_t oam, Readings& out)
{
    uint32_t value = 0;
    const int rc = Call(oam, &value);
    out.value[0] = value;
    return rc;
}

// Keeps the library's order of out-values. Stores choose by index, so swapping the two here would
// swap vendor and device id as well as the ranges.
template <int (*Call)(uint8_t, uint16_t*, uint16_t*)>
int readU16Pair(uint8_t oam, Readings& out)
{
    uint16_t first = 0;
    uint16_t second = 0;
    const int rc = Call(oam, &first, &second);
    out.value[0] = first;
    out.value[1] = second;
    return rc;
}

template <uint8_t Pstate>
int readMemClkFclk(uint8_t oam, Readings& out)
{
    uint16_t memory = 0;
    uint16_t fabric = 0;
    // Memory goes first and fabric second, so storeTwoI32<7> puts them into rows 7 and 8.
    const int rc = get_mclk_fclk_pstates(oam, Pstate, &memory, &fabric);
    out.value[0] = memory;
    out.value[1] = fabric;
    return rc;
}

int readClkFreqLimits(uint8_t oam, Readings& out)
{
    uint16_t maximum = 0;
    uint16_t minimum = 0;
    // The maximum comes before the minimum: row 14 gets the maximum and row 15 the minimum.
    const int rc = get_clk_freq_limits(oam, 0, &maximum, &minimum);
    out.value[0] = maximum;
    out.value[1] = minimum;
    return rc;
}

int readDfPstate(uint8_t oam, Readings& out)
{
    DfPstateFrequency record{};
    const int rc = read_current_dfpstate_frequency(oam, &record);
    // The word stays packed here; storeDfPstate decodes it.
    out.value[0] = record.word;
    return rc;
}

int readBriselPstate(uint8_t oam, Readings& out)
{
    uint16_t speed = 0;
    uint8_t width = 0;
    const int rc = get_brisel_pstates(oam, 0, &speed, &width);
    out.value[0] = speed;
    // This is the library's width code, not yet a number of lanes; storeLaneCount converts it.
    out.value[1] = width;
    return rc;
}

// Fetches three values although each HBM row stores one of them, so refreshing the three HBM
// metrics makes this call three times.
int readHbmInfo(uint8_t oam, Readings& out)
{
    uint8_t manufacturer = 0;
    uint8_t part = 0;
    uint16_t capacity = 0;
    const int rc = get_hbm_dev_info(oam, &manufacturer, &part, &capacity);
    out.value[0] = manufacturer;
    out.value[1] = part;
    out.value[2] = capacity;
    return rc;
}

// Counter selects the library's counter, whose numbering does not follow the metrics: metric 42
// reads counter 4 and metric 43 counter 3.
template <uint8_t Counter>
int readPcieStat(uint8_t oam, Readings& out)
{
    uint32_t value = 0;
    const int rc = get_pciestats(oam, Counter, &value);
    out.value[0] = value;
    return rc;
}

template <int (*Call)(uint8_t, BandwidthSelector, uint32_t*), uint32_t Type,
          uint8_t Link>
int readBandwidth(uint8_t oam, Readings& out)
{
    uint32_t value = 0;
    const int rc = Call(oam, BandwidthSelector{Type, Link}, &value);
    out.value[0] = value;
    return rc;
}

int readUuid(uint8_t oam, Readings& out)
{
    // The call is given no length, so the buffer in Readings has to be large enough for what it
    // writes.
    return get_oam_uuid(oam, out.text);
}

int readPsn(uint8_t oam, Readings& out)
{
    uint64_t value = 0;
    const int rc = get_psn(oam, 0, &value);
    out.value[0] = value;
    return rc;
}

// Stores: out-value Index (zero-extended) into the cell.
template <int Row, int Index = 0>
void storeI32(int oam, const Readings& in)
{
    // The readers used with this store deliver at most 16 bits, so the cast keeps the value: 65535
    // stays 65535.
    metricCacheI32[Row][oam] = static_cast<int32_t>(in.value[Index]);
}

template <int Row, int Index = 0>
void storeU32(int oam, const Readings& in)
{
    // Relaxed order is enough for a cell that stands alone; a reader must not conclude from it
    // that other cells are up to date.
    metricCacheU32[Row][oam].store(static_cast<uint32_t>(in.value[Index]),
                                   std::memory_order_relaxed);
}

// Fills two neighbouring rows, so Row + 1 must belong to the same metric: storeTwoI32<4> writes
// rows 4 and 5.
template <int Row>
void storeTwoI32(int oam, const Readings& in)
{
    storeI32<Row, 0>(oam, in);
    storeI32<Row + 1, 1>(oam, in);
}

template <int Row>
void storeMilli(int oam, const Readings& in)
{
    // The division drops the remainder, so 550999 becomes 550. It comes before the cast, and even
    // the largest 32-bit reading, 4294967295, gives 4294967, which fits.
    metricCacheI32[Row][oam] = static_cast<int32_t>(in.value[0] / 1000);
}

// One packed word yields three clocks, which share metric 12 and take rows 16 to 18.
void storeDfPstate(int oam, const Readings& in)
{
    const DfPstateClocks clocks =
        decodeDfPstate(static_cast<uint32_t>(in.value[0]));
    metricCacheI32[16][oam] = clocks.fabricClock;
    metricCacheI32[17][oam] = clocks.memoryClock;
    metricCacheI32[18][oam] = clocks.uclk;
}

void storeLaneCount(int oam, const Readings& in)
{
    metricCacheI32[21][oam] = laneCount(static_cast<uint8_t>(in.value[1]));
}

void storeCapacity(int oam, const Readings& in)
{
    // A reading of 48 is stored as 49152. The product is formed in 64 bits, and the largest 16-bit
    // reading gives 67107840, which still fits the cell.
    metricCacheI32[23][oam] = static_cast<int32_t>(in.value[2] * 1024);
}

void storeVendorId(int oam, const Readings& in)
{
    metricCacheU16.vendorId[oam] = static_cast<uint16_t>(in.value[0]);
}

// Uses the second out-value of the same call that storeVendorId takes the first from.
void storeDeviceId(int oam, const Readings& in)
{
    metricCacheU16.deviceId[oam] = static_cast<uint16_t>(in.value[1]);
}

void storeUuid(int oam, const Readings& in)
{
    // Passes the size of the whole buffer, not the text's length; Readings zeroes the buffer
    // before the call.
    metricCacheStr[oam] = uuidText(in.text, sizeof in.text);
}

void storePsn(int oam, const Readings& in)
{
    metricCacheU64[oam] = in.value[0];
}

// Row 2 of metricCacheI32 has no entry among these: refreshCurrentCardPower fills it from the
// energy readings.
constexpr CommonMetric maxBoardPower{2, readU16<get_max_board_power>,
                                     storeI32<1>, " max board power"};
constexpr CommonMetric selectedCardPower{4, readU16<get_selected_card_power>,
                                         storeI32<3>, " selected card power"};
constexpr CommonMetric memBandwidth{5, readU16Pair<get_max_mem_bw_util>,
                                    storeTwoI32<4>, " hbm bandwidth"};
// The uncorrected-error metric keeps its historical log words.
constexpr CommonMetric eccUncorrected{6, readU16<get_bad_mem_pages_retired>,
                                      storeI32<6>,
                                      " ecc corrected error count"};
constexpr CommonMetric memClkFclk{7, readMemClkFclk<0>, storeTwoI32<7>,
                                  " mem clk and fclk pstates"};
constexpr CommonMetric gfxFrequencyRange{9, readU16Pair<get_max_min_gfx_freq>,
                                         storeTwoI32<11>, " gfx freq"};
constexpr CommonMetric maxTdp{10, readU32<read_max_tdp>, storeMilli<13>,
                              " max_tdp"};
constexpr CommonMetric gfxClkFreqLimits{11, readClkFreqLimits, storeTwoI32<14>,
                                        " freq limit"};
constexpr CommonMetric dfPstate{12, readDfPstate, storeDfPstate,
                                " data fabric clock"};
constexpr CommonMetric tdp{13, readU32<read_tdp>, storeMilli<19>, " tdp"};
// Metrics 35 to 37 each make their own call to readBriselPstate; none reuses another's reading.
constexpr CommonMetric maxSpeed{35, readBriselPstate, storeI32<20>,
                                " MaxSpeedGbps"};
constexpr CommonMetric linkWidth{36, readBriselPstate, storeLaneCount,
                                 " BriselLinkWidth"};
constexpr CommonMetric currentSpeed{37, readBriselPstate, storeI32<22>,
                                    " CurrSpeedGbps"};
constexpr CommonMetric hbmCapacity{38, readHbmInfo, storeCapacity,
                                   " CapacityMiB"};
constexpr CommonMetric hbmManufacturer{39, readHbmInfo, storeI32<24, 0>,
                                       " Manufacturer"};
constexpr CommonMetric hbmPartNumber{40, readHbmInfo, storeI32<25, 1>,
                                     " Part Number"};
// The U32 rows go on after the bandwidth family, which takes rows 0 to 20, so metrics 41 to 45 use
// rows 21 to 25.
constexpr CommonMetric l0ToRecovery{41, readPcieStat<0>, storeU32<21>,
                                    " L0ToRecoveryCount"};
constexpr CommonMetric nakReceived{42, readPcieStat<4>, storeU32<22>,
                                   " NAKReceivedCount"};
constexpr CommonMetric nakSent{43, readPcieStat<3>, storeU32<23>,
                               " NAKSentCount"};
constexpr CommonMetric replay{44, readPcieStat<1>, storeU32<24>,
                              " ReplayCount"};
constexpr CommonMetric replayRollover{45, readPcieStat<2>, storeU32<25>,
                                      " ReplayRolloverCount"};
constexpr CommonMetric vendorId{46, readU16Pair<get_pci_dev_identification>,
                                storeVendorId, " VendorId"};
constexpr CommonMetric deviceId{47, readU16Pair<get_pci_dev_identification>,
                                storeDeviceId, " DeviceId"};
constexpr CommonMetric oamUuid{48, readUuid, storeUuid, " OAMUUId"};
constexpr CommonMetric psn{56, readPsn, storePsn, " PSN"};
// Link 1 is passed as it is here, without the offset of 8 that runBandwidth adds.
constexpr CommonMetric ioAggregate{
    57, readBandwidth<read_current_io_bandwidth, 1, 1>, storeU32<33>,
    " IO_Aggregate_P0"};
constexpr CommonMetric jevIdle{60, readU32<get_jev_idle_residency>,
                               storeU32<35>, " Read_JEV_Idle"};

// The bandwidth family: metric 14 + 7 * family + (link - 1), bwType 1, 2, 4,
// linkId 8 + link, the cell its U32 row, the log word its property name.
template <uint32_t Type, int FirstMetric, int Link>
void runBandwidth(int oam)
{
    // For FirstMetric 21 and Link 3 this is metric 23, read with selector {2, 11} and stored in
    // U32 row 9.
    constexpr int metric = FirstMetric + Link - 1;
    // The table is searched once per instantiation, on its first call; the first property with
    // this metric number gives the word. Without a match the word is empty and the log line ends
    // after the OAM number.
    static const std::string word = [] {
        for (const PropertyInfo& p : propertyTable)
        {
            if (p.metric == metric)
            {
                std::string text(" ");
                text += p.name;
                return text;
            }
        }
        return std::string();
    }();
    // Built on each call because its log word is known only at run time; it may point into word,
    // which is static.
    const CommonMetric row{metric,
                           readBandwidth<read_current_brisel_bandwidth, Type,
                                         static_cast<uint8_t>(8 + Link)>,
                           storeU32<metric - 14>, word.c_str()};
    runCommon(row, oam);
}

} // namespace

bool presentWithHostDriver(int oam)
{
    return present(oam) && hostDriverUp[oam].load() != 0;
}

bool present(int oam)
{
    // With a mask of 5, OAM 0 and OAM 2 are present and OAM 1 is not. oam must be less than the
    // mask's width in bits, since a larger shift is undefined.
    return ((oamPresentMask.load() >> oam) & 1U) != 0;
}

// Depends on presence and boot state, not on the host driver as runCommon does. It can block its
// caller: four failed tries include three sleeps of one second.
void refreshCpuTemp(int oam)
{
    constexpr int tries = 4;
    int32_t& cell = metricCacheI32[0][oam];
    // Marked before the tries, so leaving without a reading, whether through the gate or after the
    // last failure, needs no further write.
    cell = i32NotAvailable;
    if (present(oam) && oamNotBooted[oam].load() == 0)
    {
        for (int attempt = 1; attempt <= tries; ++attempt)
        {
            float temperature = 0;
            if (dravik_get_cputemp(static_cast<uint8_t>(oam), &temperature) ==
                0)
            {
                cell = milliDegrees(temperature);
                break;
            }
            // The last failure leaves here, which saves a sleep that no try would follow.
            if (attempt == tries)
            {
                GM_LOG(3) << "Failed to get OAM" << oam << " cputemp";
                break;
            }
            // This just logs; the loop goes on to sleep and try again.
            if (oamNotBooted[oam].load() != 0)
            {
                GM_LOG(6) << "Failed to get OAM" << oam
                          << " cputemp (OAM power is not ready)";
            }
            common::time::sleepFor(std::chrono::seconds(1));
        }
    }
    // Cleared on every path, with or without a reading.
    metricTable[0].setFlag[oam] = 0;
}

// Keeps the energy cell and the power record in step: whenever the cell is marked not available,
// the record is made invalid too, so refreshCurrentCardPower does not show a power from old
// readings.
void refreshEnergyAccumulator(int oam)
{
    OamPowerRecord& record = oamPowerRecords[oam];
    uint64_t energy = 0;
    uint64_t timestamp = 0;
    if (!presentWithHostDriver(oam))
    {
        metricCacheF64[oam] = f64NotAvailable;
        record.valid = false;
    }
    else if (get_energy_accum_with_timestamp(static_cast<uint8_t>(oam), &energy,
                                             &timestamp) != 0)
    {
        if (checkHostStatus(oam) == 1)
        {
            GM_LOG(3) << "Failed to get OAM" << oam << " GetEnergyAccumulator";
        }
        metricCacheF64[oam] = f64NotAvailable;
        record.valid = false;
    }
    else
    {
        // A double holds whole numbers exactly up to 2^53. The record gets the unconverted
        // integers, so its arithmetic does not depend on that limit.
        metricCacheF64[oam] = static_cast<double>(energy);
        addEnergyReading(record, energy, timestamp);
    }
    metricTable[1].setFlag[oam] = 0;
}

// Makes no library call. The value is as recent as the last refreshEnergyAccumulator for this OAM,
// which should therefore run first.
void refreshCurrentCardPower(int oam)
{
    const OamPowerRecord& record = oamPowerRecords[oam];
    metricCacheI32[2][oam] = record.valid ? record.cardPower : i32NotAvailable;
}

// For a metric with nothing to fetch: the cells keep what they hold.
void refreshNone(int /*oam*/) {}

// The wrappers from here on give a row the plain form void(int), since the rows themselves are
// local to this file.
void refreshMaxBoardPower(int oam)
{
    runCommon(maxBoardPower, oam);
}
void refreshSelectedCardPower(int oam)
{
    runCommon(selectedCardPower, oam);
}
void refreshMemBandwidth(int oam)
{
    runCommon(memBandwidth, oam);
}
void refreshEccUnCorrectedErrCnt(int oam)
{
    runCommon(eccUncorrected, oam);
}
void refreshMemClkFclk(int oam)
{
    runCommon(memClkFclk, oam);
}
void refreshGfxFrequencyRange(int oam)
{
    runCommon(gfxFrequencyRange, oam);
}
void refreshMaxcTDP(int oam)
{
    runCommon(maxTdp, oam);
}
void refreshGfxClkFreqLimits(int oam)
{
    runCommon(gfxClkFreqLimits, oam);
}
void refreshDfPstate(int oam)
{
    runCommon(dfPstate, oam);
}
void refreshTDP(int oam)
{
    runCommon(tdp, oam);
}

// Links 1 to 7 map to metrics 14 to 20. Link 8 would give 21, which is already the first metric of
// refreshReadBw.
template <int Link>
void refreshAggregateBw(int oam)
{
    runBandwidth<1, 14, Link>(oam);
}
// Links 1 to 7 map to metrics 21 to 27, U32 rows 7 to 13.
template <int Link>
void refreshReadBw(int oam)
{
    runBandwidth<2, 21, Link>(oam);
}
// Links 1 to 7 map to metrics 28 to 34, U32 rows 14 to 20.
template <int Link>
void refreshWriteBw(int oam)
{
    runBandwidth<4, 28, Link>(oam);
}
// The template bodies are in this source file, so other files can link only to the instances
// listed here; a new link number needs its own line in each of the three groups.
template void refreshAggregateBw<1>(int);
template void refreshAggregateBw<2>(int);
template void refreshAggregateBw<3>(int);
template void refreshAggregateBw<4>(int);
template void refreshAggregateBw<5>(int);
template void refreshAggregateBw<6>(int);
template void refreshAggregateBw<7>(int);
template void refreshReadBw<1>(int);
template void refreshReadBw<2>(int);
template void refreshReadBw<3>(int);
template void refreshReadBw<4>(int);
template void refreshReadBw<5>(int);
template void refreshReadBw<6>(int);
template void refreshReadBw<7>(int);
template void refreshWriteBw<1>(int);
template void refreshWriteBw<2>(int);
template void refreshWriteBw<3>(int);
template void refreshWriteBw<4>(int);
template void refreshWriteBw<5>(int);
template void refreshWriteBw<6>(int);
template void refreshWriteBw<7>(int);

void refreshMaxSpeedGbps(int oam)
{
    runCommon(maxSpeed, oam);
}
void refreshBriselLinkWidth(int oam)
{
    runCommon(linkWidth, oam);
}
void refreshCurrentSpeedGbps(int oam)
{
    runCommon(currentSpeed, oam);
}
void refreshHbmCapacity(int oam)
{
    runCommon(hbmCapacity, oam);
}
void refreshHbmManufacturer(int oam)
{
    runCommon(hbmManufacturer, oam);
}
void refreshHbmPartNumber(int oam)
{
    runCommon(hbmPartNumber, oam);
}
void refreshL0ToRecoveryCount(int oam)
{
    runCommon(l0ToRecovery, oam);
}
void refreshNakReceivedCount(int oam)
{
    runCommon(nakReceived, oam);
}
void refreshNakSentCount(int oam)
{
    runCommon(nakSent, oam);
}
void refreshReplayCount(int oam)
{
    runCommon(replay, oam);
}
void refreshReplayRolloverCount(int oam)
{
    runCommon(replayRollover, oam);
}
// Vendor and device id are separate metrics over the same library call, so one can be marked not
// available while the other holds a value.
void refreshVendorId(int oam)
{
    runCommon(vendorId, oam);
}
void refreshDeviceId(int oam)
{
    runCommon(deviceId, oam);
}
void refreshOamUuid(int oam)
{
    runCommon(oamUuid, oam);
}
void refreshPsn(int oam)
{
    runCommon(psn, oam);
}
void refreshIoAggregateP0(int oam)
{
    runCommon(ioAggregate, oam);
}
void refreshJevIdle(int oam)
{
    runCommon(jevIdle, oam);
}

} // namespace gpumetricd
