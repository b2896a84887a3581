#pragma once

// The host driver status of each OAM: up after 10 consecutive positive
// cycles of the host monitor, down at the first negative answer, published
// as HostDriverStatus of the OAM's GPU object.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace gpumetricd
{

inline constexpr uint64_t hostUpThreshold = 10;
inline constexpr int hostStatusNoRecovery = 2308;

extern std::array<std::atomic<uint64_t>, 8> hostUpCycles;
extern std::array<std::atomic<uint8_t>, 8> hostDriverUp;

void* hostStatusMonitorThread(void*);

// After a failed read: 1 host driver still up, 0 down (and taken down now),
// -1 the host status cannot be read.
int32_t checkHostStatus(int oam);

void updateHostDriverStatus(int oam);

// Publishes one HostDriverStatus change on the OAM's GPU object (defined
// with the objects).
void setHostDriverStatus(int oam, const std::string& interface,
                         const std::string& property, bool value);

// Names a thread as far as Linux keeps (15 characters).
void setThreadName(const char* name);

} // namespace gpumetricd
