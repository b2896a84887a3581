/*
 * Maps sensor names to functions that return current values from readingStore. The store's arrays
 * are read by position, so the name lists here fix which name belongs to which element. Small
 * templates turn a store field and an index into a function, and buildReadFunctions joins these
 * with the hand-written readers for warmest, total and scaled values. sensorFields offers per-OAM
 * columns by name in the same way, and consolidatedTempTable pairs sensor names with a service and
 * a limit. Reading is not free of side effects: readGpuMemoryTemp and readGpuPower store -1 when
 * base power is not on.
 */
#include "read_tables.hpp"

#include "oam_readings.hpp"
#include "reading_store.hpp"

#include <algorithm>

namespace sensorwatchd
{

// Index order of ubbRailCurrent and ubbRailVoltage, and in its first ten entries of ubbVrTemp.
// Moving a name ties it to another rail's value.
const std::array<const char*, 14> ubbRailOrder = {
    "UBB_FPGA_0V72_VR",
    "UBB_FPGA_3V3_VR",
    "RETIMER_0_1_2_3_1V2_VR",
    "RETIMER_4_5_6_7_1V2_VR",
    "RETIMER_0_1_0V9_VR",
    "RETIMER_4_5_0V9_VR",
    "RETIMER_2_3_0V9_VR",
    "RETIMER_6_7_0V9_VR",
    "OAM_0_1_2_3_3V3_VR",
    "OAM_4_5_6_7_3V3_VR",
    "OAM_0_1_HSC",
    "OAM_2_3_HSC",
    "OAM_4_5_HSC",
    "OAM_6_7_HSC",
};

// Index order of ubbRailStatus, which differs: element 0 is OAM_0_1_HSC here but UBB_FPGA_0V72_VR
// in ubbRailOrder, so one list cannot stand in for the other.
const std::array<const char*, 14> ubbStatusOrder = {
    "OAM_0_1_HSC",
    "OAM_2_3_HSC",
    "OAM_4_5_HSC",
    "OAM_6_7_HSC",
    "OAM_0_1_2_3_3V3_VR",
    "OAM_4_5_6_7_3V3_VR",
    "RETIMER_0_1_2_3_1V2_VR",
    "RETIMER_4_5_6_7_1V2_VR",
    "RETIMER_0_1_0V9_VR",
    "RETIMER_2_3_0V9_VR",
    "RETIMER_4_5_0V9_VR",
    "RETIMER_6_7_0V9_VR",
    "UBB_FPGA_0V72_VR",
    "UBB_FPGA_3V3_VR",
};

// First index of oamVrTemp, oamVrCurrent and oamVrVoltage. sensorFields repeats these positions as
// plain numbers, such as 12 for 085_HBM_VR, so a change of order here needs the same change there.
const std::array<const char*, 18> oamVrRails = {
    "IBC",           "IBC_2",         "VDD18_VR",       "VDDCR_SOC_C_VR",
    "11_E32_VR",     "11_HBM_B_VR",   "11_HBM_D_VR",    "GPUIO_A_VR",
    "GPUIO_C_VR",    "04_HBM_B_VR",   "04_HBM_D_VR",    "VDDCR_VDD0_VR",
    "085_HBM_VR",    "VDDCR_VDD1_VR", "VDDCR_SOC_A_VR", "085_USR_VR",
    "VDDCR_VDD2_VR", "VDDCR_VDD3_VR",
};

// Rescales value so that slowdown lands on reference: with slowdown 100 and reference 90, a value
// of 80 gives 72. When reference is not below slowdown the result is held back. With slowdown 90
// and reference 100, 81 gives 90, 95 would give 105.6 but is capped at 101, and 103 is returned
// unscaled because it is already above reference.
double scaleReading(int32_t slowdown, int32_t reference, double value)
{
    const double q =
        static_cast<double>(reference) * value / static_cast<double>(slowdown);
    if (reference < slowdown)
    {
        return q;
    }
    if (static_cast<double>(reference) < value)
    {
        return value;
    }
    return static_cast<double>(reference) + 1 < q
               ? static_cast<double>(reference) + 1
               : q;
}

namespace
{

auto& rs = readingStore;

bool basePowerOn()
{
    return base_pwr_status == 1;
}

// The readers index the store with the result unchecked, so num has to be a valid OAM number; a
// negative one would become a huge index.
unsigned oamOf(int32_t num)
{
    return static_cast<unsigned>(num);
}

double readGpuMemoryTemp(int32_t num)
{
    const unsigned n = oamOf(num);
    if (!basePowerOn())
    {
        // The -1 goes into the store too, so other readers of hbmTemp see no value instead of one
        // from before power went off.
        rs.hbmTemp[n] = -1;
        return -1.0;
    }
    return scaleReading(rs.hbmSlowdownTemp[n],
                        static_cast<int32_t>(rs.hbmWarningHigh[n].load()),
                        rs.hbmTemp[n]);
}

double readGpuPower(int32_t num)
{
    const unsigned n = oamOf(num);
    if (basePowerOn())
    {
        return rs.gpuPower[n];
    }
    // Storing -1 also makes readTotalGpuPower report a missing sum, since that reader does not
    // look at base power itself.
    rs.gpuPower[n] = -1;
    rs.energySamples[n].valid = false;
    return -1;
}

double readWarmestDieTemp(int32_t)
{
    if (!basePowerOn())
    {
        return -1;
    }
    int32_t warmest = rs.dieTemp[0];
    for (unsigned n = 0; n < oamCount; ++n)
    {
        const int32_t t = rs.dieTemp[n];
        // A present OAM without a value makes the whole result -1, while an absent one's -1 merely
        // loses the comparison: 60, 72 and an absent -1 give 72.
        if (oamPresent(n) && t == -1)
        {
            return -1;
        }
        warmest = std::max(warmest, t);
    }
    return warmest;
}

// num does not narrow the search: the maximum runs over all OAMs, and num picks whose driver state
// is checked and whose limits scale the result.
double readWarmestMemoryTemp(int32_t num)
{
    const unsigned requested = oamOf(num);
    if (!basePowerOn())
    {
        return -1.0;
    }
    if (oamPresent(requested) && !rs.hostDriverUp[requested])
    {
        return -1.0;
    }
    int32_t warmest = rs.hbmTemp[0];
    for (unsigned n = 0; n < oamCount; ++n)
    {
        const int32_t t = rs.hbmTemp[n];
        if (oamPresent(n) && t == -1)
        {
            return -1.0;
        }
        warmest = std::max(warmest, t);
    }
    return scaleReading(
        rs.hbmSlowdownTemp[requested],
        static_cast<int32_t>(rs.hbmWarningHigh[requested].load()), warmest);
}

double readWarmestHscTemp(int32_t)
{
    int32_t warmest = rs.oamPairHscTemp[0];
    for (const auto& t : rs.oamPairHscTemp)
    {
        // One pair without a value makes the result -1; unlike the die and memory readers, this
        // one checks neither base power nor presence.
        if (t == -1)
        {
            return -1;
        }
        warmest = std::max(warmest, t.load());
    }
    return warmest;
}

// A marker among the terms (-1 no value, -128 power off) makes the sum
// missing, not a smaller number.
double readTotalGpuPower(int32_t)
{
    int64_t total = 0;
    for (unsigned n = 0; n < oamCount; ++n)
    {
        const int32_t p = rs.gpuPower[n];
        if ((oamPresent(n) && !rs.oamSetupDone[n]) || p < 0)
        {
            return -1;
        }
        total += p;
    }
    return static_cast<double>(total);
}

double readDieTemp(int32_t num)
{
    return GetDieHotspotFunc(oamOf(num));
}

// Field is a pointer to member fixed at compile time, so each instantiation is an ordinary
// function with the readers' common signature.
template <auto Field>
double plain(int32_t)
{
    return (rs.*Field).load();
}

template <auto Field, unsigned I>
double element(int32_t)
{
    return (rs.*Field)[I].load();
}

template <auto Field, unsigned R>
double railOfOam(int32_t num)
{
    return (rs.*Field)[R][oamOf(num)].load();
}

using Table = std::map<std::string, SensorReader>;

template <auto Field, size_t... I>
void addElements(Table& t, const char* const* names, const char* suffix,
                 std::index_sequence<I...>)
{
    (t.emplace(std::string(names[I]) + suffix,
               SensorReader{element<Field, I>, false}),
     ...);
}

// The OAMs share one function per rail, and num selects the OAM at the call; only the name
// differs, as in OAM_3_IBC_TEMP.
template <auto Field, size_t... R>
void addOamRails(Table& t, const char* suffix, std::index_sequence<R...>)
{
    for (unsigned o = 0; o < oamCount; ++o)
    {
        const std::string prefix = "OAM_" + std::to_string(o) + "_";
        (t.emplace(prefix + oamVrRails[R] + suffix,
                   SensorReader{railOfOam<Field, R>, true}),
         ...);
    }
}

// The flag in each SensorReader is true exactly for the readers that use num, so a new entry has
// to set it to match.
Table buildReadFunctions()
{
    Table t;
    t.emplace("UBB_POWER", SensorReader{plain<&ReadingStore::ubbPower>, false});
    t.emplace("IBC_HSC_TEMP",
              SensorReader{plain<&ReadingStore::ibcHscTemp>, false});
    t.emplace("IBC_TEMP", SensorReader{plain<&ReadingStore::ibcTemp>, false});
    static const char* const boardTemps[] = {
        "UBB_FPGA_TEMP", "UBB_TEMP_FRONT", "UBB_TEMP_BACK", "UBB_TEMP_OAM7",
        "UBB_TEMP_IBC",  "UBB_TEMP_UFPGA", "UBB_TEMP_OAM1"};
    addElements<&ReadingStore::ubbBoardTemp>(t, boardTemps, "",
                                             std::make_index_sequence<7>());
    // Ten, not fourteen: the last four rails are the HSCs, whose _TEMP names are served from
    // oamPairHscTemp below.
    addElements<&ReadingStore::ubbVrTemp>(t, ubbRailOrder.data(), "_TEMP",
                                          std::make_index_sequence<10>());
    static const char* const pairHsc[] = {"OAM_0_1_HSC", "OAM_2_3_HSC",
                                          "OAM_4_5_HSC", "OAM_6_7_HSC"};
    addElements<&ReadingStore::oamPairHscTemp>(t, pairHsc, "_TEMP",
                                               std::make_index_sequence<4>());
    addElements<&ReadingStore::ubbRailCurrent>(
        t, ubbRailOrder.data(), "_CURRENT", std::make_index_sequence<14>());
    addElements<&ReadingStore::ubbRailVoltage>(
        t, ubbRailOrder.data(), "_VOLTAGE", std::make_index_sequence<14>());
    addElements<&ReadingStore::ubbRailStatus>(
        t, ubbStatusOrder.data(), "_STATUS", std::make_index_sequence<14>());
    static const char* const ibc[] = {"IBC_HSC_CURRENT", "IBC_CURRENT",
                                      "IBC_HSC_VOLTAGE", "IBC_VOLTAGE",
                                      "IBC_HSC_STATUS",  "IBC_STATUS"};
    addElements<&ReadingStore::ibcReadings>(t, ibc, "",
                                            std::make_index_sequence<6>());
    t.emplace("GPU_WARMEST_DIE_TEMP", SensorReader{readWarmestDieTemp, false});
    t.emplace("GPU_WARMEST_MEMORY_TEMP",
              SensorReader{readWarmestMemoryTemp, true});
    t.emplace("GPU_WARMEST_HSC_TEMP", SensorReader{readWarmestHscTemp, false});
    t.emplace("GPU_TOTAL_POWER", SensorReader{readTotalGpuPower, false});
    for (unsigned o = 0; o < oamCount; ++o)
    {
        const std::string gpu = "GPU_" + std::to_string(o);
        t.emplace(gpu + "_DIE_TEMP", SensorReader{readDieTemp, true});
        t.emplace(gpu + "_MEMORY_TEMP", SensorReader{readGpuMemoryTemp, true});
        t.emplace(gpu + "_POWER", SensorReader{readGpuPower, true});
    }
    addOamRails<&ReadingStore::oamVrTemp>(t, "_TEMP",
                                          std::make_index_sequence<18>());
    addOamRails<&ReadingStore::oamVrCurrent>(t, "_CURRENT",
                                             std::make_index_sequence<18>());
    addOamRails<&ReadingStore::oamVrVoltage>(t, "_VOLTAGE",
                                             std::make_index_sequence<18>());
    static const char* const consolidated[] = {"TCONTROL_CONSOLIDATED_TEMP",
                                               "CRITICAL_CONSOLIDATED_TEMP",
                                               "FATAL_CONSOLIDATED_TEMP"};
    addElements<&ReadingStore::consolidatedTemp>(t, consolidated, "",
                                                 std::make_index_sequence<3>());
    return t;
}

template <auto Field>
int32_t column(unsigned o)
{
    return (rs.*Field)[o];
}

// Reads a temperature even for the sensorFields names without a _TEMP ending, such as 085_USR_VR.
template <unsigned R>
int32_t railColumn(unsigned o)
{
    return rs.oamVrTemp[R][o];
}

template <unsigned S>
int32_t statColumn(unsigned o)
{
    return rs.statistics[S][o];
}

} // namespace

// Building this takes only names and function addresses, no store values, so it does not need
// readingStore to be constructed first.
const std::map<std::string, SensorReader> sensorReadFunctions =
    buildReadFunctions();

const std::vector<std::pair<std::string, FieldReader>> sensorFields = {
    {"DIE_TEMP", column<&ReadingStore::dieTemp>},
    {"MEMORY_TEMP", column<&ReadingStore::hbmTemp>},
    {"POWER", column<&ReadingStore::gpuPower>},
    {"085_HBM_VR", railColumn<12>},
    {"085_USR_VR", railColumn<15>},
    {"VDDCR_SOC_A_VR", railColumn<14>},
    {"VDDCR_SOC_C_VR", railColumn<3>},
    {"VDD18_VR_TEMP", railColumn<2>},
    {"11_E32_VR_TEMP", railColumn<4>},
    {"11_HBM_B_VR_TEMP", railColumn<5>},
    {"11_HBM_D_VR_TEMP", railColumn<6>},
    {"GPUIO_A_VR_TEMP", railColumn<7>},
    {"GPUIO_C_VR_TEMP", railColumn<8>},
    {"04_HBM_B_VR_TEMP", railColumn<9>},
    {"04_HBM_D_VR_TEMP", railColumn<10>},
    {"VDDCR_VDD0_VR_TEMP", railColumn<11>},
    {"VDDCR_VDD1_VR_TEMP", railColumn<13>},
    {"VDDCR_VDD2_VR_TEMP", railColumn<16>},
    {"VDDCR_VDD3_VR_TEMP", railColumn<17>},
    {"VOREL_STAT_Max_SocketPower", statColumn<0>},
    {"VOREL_STAT_Max_Temperature_HBM", statColumn<1>},
    {"VOREL_STAT_Max_Temperature_GFX", statColumn<2>},
    {"VOREL_STAT_Max_Current_HBM", statColumn<3>},
    {"VOREL_STAT_Max_Current_GFX", statColumn<4>},
    {"VOREL_STAT_Max_Current_Board", statColumn<5>},
    {"VOREL_STAT_Max_Frequency_GFX", statColumn<6>},
    {"VOREL_STAT_Max_PCCResidency_GFX", statColumn<7>},
};

namespace
{
std::array<ConsolidatedMember, 17> buildConsolidated()
{
    static const char* const names[] = {"UBB_TEMP_FRONT",
                                        "UBB_TEMP_BACK",
                                        "UBB_TEMP_OAM7",
                                        "UBB_TEMP_IBC",
                                        "UBB_TEMP_UFPGA",
                                        "UBB_TEMP_OAM1",
                                        "UBB_FPGA_TEMP",
                                        "OAM_0_1_HSC_TEMP",
                                        "OAM_2_3_HSC_TEMP",
                                        "OAM_4_5_HSC_TEMP",
                                        "OAM_6_7_HSC_TEMP",
                                        "IBC_HSC_TEMP",
                                        "IBC_TEMP",
                                        "RETIMER_MAX_TEMP",
                                        "RETIMER_MAX_VR_TEMP",
                                        "GPU_WARMEST_DIE_TEMP",
                                        "GPU_WARMEST_MEMORY_TEMP"};
    std::array<ConsolidatedMember, 17> table{};
    for (size_t i = 0; i < table.size(); ++i)
    {
        // Positions 13 and 14 are the two RETIMER names, and 15 below is GPU_WARMEST_DIE_TEMP;
        // these numbers have to follow any change in the order of names.
        table[i].service = (i == 13 || i == 14)
                               ? "xyz.openbmc_project.RetimerMon"
                               : "xyz.openbmc_project.VorelMon";
        table[i].name = names[i];
        table[i].fixedLimit = i == 15 ? 85 : 255;
    }
    return table;
}
} // namespace

// Unlike the other tables here this one is not const, so its entries can be changed at run time.
std::array<ConsolidatedMember, 17> consolidatedTempTable = buildConsolidated();

} // namespace sensorwatchd
