// The throttle cause bits of each OAM (metric 58) and the monitor that
// reports every start and end of a cause.

#include "viruzavo64.h"

#include "handlers.hpp"
#include "host_status.hpp"
#include "log.hpp"
#include "metric_table.hpp"
#include "monitors.hpp"
#include "time.hpp"

#include <mutex>

namespace gpumetricd
{

namespace
{

std::array<std::mutex, oamCount> throttleLocks;
// Under the OAM's lock: a successful reading has been taken.
std::array<bool, oamCount> throttleRead{};

} // namespace

void readThrottleState(int oam, uint8_t alarmKind, int row)
{
    std::lock_guard guard(throttleLocks[oam]);
    auto& cell = metricCacheU32[row][oam];
    if (!presentWithHostDriver(oam))
    {
        cell.store(u32NotAvailable, std::memory_order_relaxed);
        return;
    }
    uint32_t value = 0;
    if (get_alarms(static_cast<uint8_t>(oam), alarmKind, &value) != 0)
    {
        if (checkHostStatus(oam) == 1)
        {
            GM_LOG(3) << "Failed to get OAM" << oam << " GPUThrottleState";
        }
        cell.store(u32NotAvailable, std::memory_order_relaxed);
        return;
    }
    const ThrottleStep step = throttleReading(
        value, cell.load(std::memory_order_relaxed), !throttleRead[oam]);
    throttleRead[oam] = true;
    for (int bit = 0; bit < throttleCauseCount; ++bit)
    {
        const uint32_t mask = 1U << bit;
        if ((step.started & mask) != 0)
        {
            writeEvent(throttleStartEvent(oam, bit));
        }
        else if ((step.ended & mask) != 0)
        {
            writeEvent(throttleEndEvent(oam, bit));
        }
    }
    cell.store(step.cell, std::memory_order_relaxed);
}

void refreshGpuThrottleState(int oam)
{
    readThrottleState(oam, 0, throttleRow);
}

void* throttleMonitorThread(void*)
{
    // Every OAM, present or not: the reader applies the gate.
    runPowerGatedMonitor("GPU Throttle state monitor", [] {
        for (int n = 0; n < oamCount; ++n)
        {
            readThrottleState(n, 0, throttleRow);
            common::time::sleepFor(std::chrono::milliseconds(500));
        }
    });
}

} // namespace gpumetricd
