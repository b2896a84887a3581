#pragma once

// The metric table and the per-OAM caches behind the GPU properties.  A
// property read runs its metric's handler, which leaves a reading or the
// not-available value in the property's cell; the getter then takes the
// value and marks the cell consumed.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace gpumetricd
{

inline constexpr int oamCount = 8;
inline constexpr int metricCount = 61;

// Refreshes the cells of one metric for one OAM.
using MetricHandler = void (*)(int oam);

struct MetricEntry
{
    int32_t id;
    MetricHandler handler;
    // Raised by every accepted Set of a property of the metric; cleared by
    // the handlers of metrics 0 and 1.  Nothing reads it.
    std::array<int32_t, oamCount> setFlag;
};

extern std::array<MetricEntry, metricCount> metricTable;

// Marker values by cell type: a handler leaves NotAvailable, a getter
// Consumed.
inline constexpr int32_t i32NotAvailable = -2;
inline constexpr int32_t i32Consumed = -1;
inline constexpr uint32_t u32NotAvailable = 0xFFFFFFFEU;
inline constexpr uint32_t u32Consumed = 0xFFFFFFFFU;
inline constexpr uint16_t u16NotAvailable = 0xFFFE;
inline constexpr uint16_t u16Consumed = 0xFFFF;
inline constexpr uint64_t u64NotAvailable = 0xFFFFFFFFFFFFFFFEULL;
inline constexpr uint64_t u64Consumed = 0xFFFFFFFFFFFFFFFFULL;
inline constexpr double f64NotAvailable = -1.0;
inline constexpr double f64Consumed = 18446744073709551616.0; // 2^64
inline constexpr const char* strNotAvailable = "fail";
inline constexpr const char* strConsumed = "busy";

inline constexpr int i32Rows = 26;
inline constexpr int u32Rows = 36;

extern std::array<std::array<int32_t, oamCount>, i32Rows> metricCacheI32;
// Whole 32-bit cells: rows 30, 31 and 34 are shared with the monitors.
extern std::array<std::array<std::atomic<uint32_t>, oamCount>, u32Rows>
    metricCacheU32;
struct U16Cache
{
    std::array<uint16_t, oamCount> vendorId;
    std::array<uint16_t, oamCount> deviceId;
};
extern U16Cache metricCacheU16;
extern std::array<uint64_t, oamCount> metricCacheU64;
extern std::array<double, oamCount> metricCacheF64;
extern std::vector<std::string> metricCacheStr;

struct OamPowerRecord
{
    int32_t cardPower = -2;
    uint64_t prevTimestamp = 0;
    uint64_t prevEnergy = 0;
    bool valid = false;
};
extern std::vector<OamPowerRecord> oamPowerRecords;

// One GPU property: its D-Bus type, metric and cell (the row of its type's
// cache; for 'q' 0 is VendorId and 1 DeviceId).
struct PropertyInfo
{
    const char* name;
    char type;
    int metric;
    int row;
};
inline constexpr int metricPropertyCount = 67;
extern const std::array<PropertyInfo, metricPropertyCount> propertyTable;

// The cells that keep the last reading: no consumed marker.
bool isSharedCell(const PropertyInfo& property);

// Writes the not-available value into every cell of the metric for the OAM.
void writeNotAvailable(int metric, int oam);

} // namespace gpumetricd
