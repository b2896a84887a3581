// The PCIe device information of each OAM (metrics 49-55) and the link
// monitor that watches its speed and width.

#include "viruzavo64.h"

#include "handlers.hpp"
#include "host_status.hpp"
#include "log.hpp"
#include "metric_table.hpp"
#include "monitors.hpp"
#include "power_state.hpp"
#include "time.hpp"

#include <mutex>

namespace gpumetricd
{

namespace
{

enum InfoIndex : uint8_t
{
    busNumbers = 0,
    deviceNumber = 1,
    speedCode = 2,
    linkWidth = 3,
    maxLanes = 4,
};

constexpr uint32_t busNumberMask = 0xFF;
constexpr uint32_t deviceNumberMask = 0x1F;

// Everything below is touched only under the OAM's lock.
std::array<std::mutex, oamCount> pcieLocks;
// One flag per OAM, shared by all rows and info indexes, so a single call arms the OAM for the
// seven properties and the monitor alike. Nothing here clears it, so a power cycle does not arm
// the reader again.
std::array<uint8_t, oamCount> pcieInfoPrimed{};
std::array<uint8_t, oamCount> pcieSpeedAbnormalCount{};
std::array<uint8_t, oamCount> pcieWidthAbnormalCount{};

// Only speed and width have a count. Null tells markUnavailable that there is nothing to reset;
// applyLinkRule dereferences the result, so it may be called with speedCode or linkWidth only.
uint8_t* abnormalCount(int oam, uint8_t infoIndex)
{
    switch (infoIndex)
    {
        case speedCode:
            return &pcieSpeedAbnormalCount[oam];
        case linkWidth:
            return &pcieWidthAbnormalCount[oam];
        default:
            return nullptr;
    }
}

// A closed gate or a failed read: the value is unknown, and so is whether
// the link stayed degraded meanwhile.  The quantity is judged afresh from
// its next readings, instead of only when the counter wraps around.
void markUnavailable(int oam, std::atomic<uint32_t>& cell, uint8_t infoIndex)
{
    cell.store(u32NotAvailable, std::memory_order_relaxed);
    if (uint8_t* count = abnormalCount(oam, infoIndex))
    {
        *count = 0;
    }
}

// Leaves the judgement to linkReading and applies what it returns: the new count always, the event
// and the cell only when the step carries them. Base power and the cell's old value are passed as
// callables, so they are looked up only if the rule asks for them.
void applyLinkRule(int oam, std::atomic<uint32_t>& cell, uint32_t value,
                   uint8_t infoIndex)
{
    const bool speed = infoIndex == speedCode;
    uint8_t& count = *abnormalCount(oam, infoIndex);
    const LinkStep step = linkReading(
        value, speed ? ratedSpeedCode : ratedWidth, count,
        [] { return queryBasePowerStatus() == 1; },
        [&cell] { return cell.load(std::memory_order_relaxed); });
    count = step.count;
    if (step.report)
    {
        writeEvent(speed ? linkSpeedEvent(oam, value)
                         : linkWidthEvent(oam, value));
    }
    // Without a cell in the step the earlier value stays, and readers go on seeing it.
    if (step.cell)
    {
        cell.store(*step.cell, std::memory_order_relaxed);
    }
}

void storeBusNumber(int oam, std::atomic<uint32_t>& cell, uint32_t value,
                    uint8_t subIndex)
{
    // One byte each: primary, secondary, subordinate bus.
    if (subIndex >= 1 && subIndex <= 3)
    {
        // With value 0x030201, sub-index 1 shifts by 0 and stores 0x01, and sub-index 3 shifts by
        // 16 and stores 0x03.
        cell.store((value >> (8 * (subIndex - 1))) & busNumberMask,
                   std::memory_order_relaxed);
        return;
    }
    GM_LOG(3) << "Failed to get OAM" << oam << " PCIDeviceInfo,"
              << "index :"
              << "0"
              << " ,"
              << "subindex :" << static_cast<unsigned>(subIndex)
              << " Invalid Input";
    markUnavailable(oam, cell, busNumbers);
}

} // namespace

void readPcieDeviceInfo(int oam, int row, uint8_t infoIndex, uint8_t subIndex)
{
    // Held across the library call and the link rule, whose power query can take presenceLock in
    // power_state.cpp. Code that holds presenceLock must therefore not call this reader.
    std::lock_guard guard(pcieLocks[oam]);
    auto& cell = metricCacheU32[row][oam];
    if (!presentWithHostDriver(oam))
    {
        markUnavailable(oam, cell, infoIndex);
        return;
    }
    // The arming call leaves the cell as it was. If no getter came first, the monitor's speed call
    // arms the OAM and its width call right after is the first to reach the library.
    if (pcieInfoPrimed[oam] == 0)
    {
        pcieInfoPrimed[oam] = 1;
        return;
    }
    uint32_t value = 0;
    if (get_pci_device_info(static_cast<uint8_t>(oam), infoIndex, &value) != 0)
    {
        if (checkHostStatus(oam) == 1)
        {
            GM_LOG(3) << "Failed to get OAM" << oam << " PCIDeviceInfo,"
                      << "index :" << static_cast<unsigned>(infoIndex);
        }
        markUnavailable(oam, cell, infoIndex);
        return;
    }
    switch (infoIndex)
    {
        case busNumbers:
            storeBusNumber(oam, cell, value, subIndex);
            break;
        case deviceNumber:
            cell.store(value & deviceNumberMask, std::memory_order_relaxed);
            break;
        case speedCode:
            // Masked before judging, so that bits outside the field cannot make a rated link look
            // degraded.
            applyLinkRule(oam, cell, value & speedCodeMask, infoIndex);
            break;
        case linkWidth:
            applyLinkRule(oam, cell, value & widthMask, infoIndex);
            break;
        case maxLanes:
            cell.store(value & widthMask, std::memory_order_relaxed);
            break;
        default:
            GM_LOG(3) << "Failed to get OAM" << oam << " PCIDeviceInfo,"
                      << "index :" << static_cast<unsigned>(infoIndex)
                      << " Invalid Input";
            markUnavailable(oam, cell, infoIndex);
            break;
    }
}

void refreshPrimaryPCIeBusNum(int oam)
{
    // Rows 26 to 32 hold metrics 49 to 55 in order. The sub-index selects a byte of the bus
    // numbers only; the other readings pass 0.
    readPcieDeviceInfo(oam, 26, busNumbers, 1);
}
void refreshSecondaryPCIeBusNum(int oam)
{
    readPcieDeviceInfo(oam, 27, busNumbers, 2);
}
void refreshSubPCIeBusNum(int oam)
{
    readPcieDeviceInfo(oam, 28, busNumbers, 3);
}
void refreshPCIeDeviceNum(int oam)
{
    readPcieDeviceInfo(oam, 29, deviceNumber, 0);
}
void refreshPCIeType(int oam)
{
    readPcieDeviceInfo(oam, pcieSpeedRow, speedCode, 0);
}
void refreshPCIeLinkWidth(int oam)
{
    readPcieDeviceInfo(oam, pcieWidthRow, linkWidth, 0);
}
void refreshMaxPCIeLanes(int oam)
{
    readPcieDeviceInfo(oam, 32, maxLanes, 0);
}

// Reads through the same function as the getters, so a property read between two cycles also
// counts as a reading for the link rule.
void* pcieLinkMonitorThread(void*)
{
    runPowerGatedMonitor("GPU PCIe Link state monitor", [] {
        for (int n = 0; n < oamCount; ++n)
        {
            if (!present(n))
            {
                continue;
            }
            readPcieDeviceInfo(n, pcieSpeedRow, speedCode, 0);
            readPcieDeviceInfo(n, pcieWidthRow, linkWidth, 0);
            // The pause follows each present OAM, not the whole cycle: eight present OAMs add up
            // to a nominal 4 s before the shared loop's own 1 s.
            common::time::sleepFor(std::chrono::milliseconds(500));
        }
    });
}

} // namespace gpumetricd
