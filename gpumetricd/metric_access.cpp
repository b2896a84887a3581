/*
 * Turns one property access into cache work. A read dispatches through metricTable, picks the cell
 * by type, row and OAM, and leaves the consumed marker behind, so a later read returns a reading
 * only if the handler has written again. Neither function checks the OAM index, which must be 0 to
 * 7.
 */
#include "metric_access.hpp"

namespace gpumetricd
{

MetricValue readMetric(const PropertyInfo& p, int oam)
{
    metricTable[p.metric].handler(oam);
    switch (p.type)
    {
        case 'i':
        {
            const int32_t v = metricCacheI32[p.row][oam];
            metricCacheI32[p.row][oam] = i32Consumed;
            return v;
        }
        case 'u':
        {
            auto& cell = metricCacheU32[p.row][oam];
            const uint32_t v = cell.load(std::memory_order_relaxed);
            // The monitors compare new readings with these cells, so a consumed marker here would
            // wipe out their previous state.
            if (!isSharedCell(p))
            {
                cell.store(u32Consumed, std::memory_order_relaxed);
            }
            return v;
        }
        case 'q':
        {
            auto& cells =
                p.row == 0 ? metricCacheU16.vendorId : metricCacheU16.deviceId;
            const uint16_t v = cells[oam];
            cells[oam] = u16Consumed;
            return v;
        }
        case 't':
        {
            const uint64_t v = metricCacheU64[oam];
            metricCacheU64[oam] = u64Consumed;
            return v;
        }
        case 'd':
        {
            const double v = metricCacheF64[oam];
            metricCacheF64[oam] = f64Consumed;
            return v;
        }
        default:
        {
            std::string v = metricCacheStr[oam];
            metricCacheStr[oam] = strConsumed;
            return v;
        }
    }
}

void acceptMetricWrite(const PropertyInfo& p, int oam, const MetricValue& value)
{
    metricTable[p.metric].setFlag[oam] = 1;
    if (isSharedCell(p))
    {
        // A value of another alternative leaves the cell alone, although the request flag is
        // already raised.
        if (const auto* v = std::get_if<uint32_t>(&value))
        {
            metricCacheU32[p.row][oam].store(*v, std::memory_order_relaxed);
        }
    }
}

} // namespace gpumetricd
