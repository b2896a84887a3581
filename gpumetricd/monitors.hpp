#pragma once

// The PCIe link and throttle monitors: their readers, which the property
// getters share, and the bodies of their threads.  Each reader holds its
// OAM's lock from the gate to the store, so that a getter and the monitor
// never judge one transition twice or lose a count.

#include "monitor_rules.hpp"

#include <cstdint>
#include <functional>

namespace gpumetricd
{

inline constexpr int pcieSpeedRow = 30;
inline constexpr int pcieWidthRow = 31;
inline constexpr int throttleRow = 34;

// One cell of the PCIe device information of OAM oam: info index 0 bus
// numbers (sub-index 1 primary, 2 secondary, 3 subordinate), 1 device
// number, 2 speed code, 3 width, 4 maximum lanes.  The first call per OAM
// that passes the gate only arms the reader.
void readPcieDeviceInfo(int oam, int row, uint8_t infoIndex, uint8_t subIndex);

// The throttle cause bits of OAM oam into the cell, with an entry for each
// cause that started or ended.
void readThrottleState(int oam, uint8_t alarmKind, int row);

void* pcieLinkMonitorThread(void*);
void* throttleMonitorThread(void*);

// The loop both monitors share: asks for base power every cycle, runs
// poweredCycle while it is on, logs the start, suspended and resumed lines,
// and sleeps 1 s after each cycle.
[[noreturn]] void runPowerGatedMonitor(
    const char* name, const std::function<void()>& poweredCycle);

// Writes a persistent Redfish entry: not on the console, with prefix.
void writeEvent(const MonitorEvent& event);

} // namespace gpumetricd
