#pragma once

// The supervision state of the retimer monitor: process-wide values with
// one writer each (named beside them), read by the sensor timers, the read
// functions and the RetimerSDK handlers before every retimer access.

#include <semaphore.h>

#include <array>
#include <atomic>
#include <cstdint>

namespace phosphor::retimer
{

inline constexpr int retimerCount = 8;
inline constexpr int retimerBus = 13;
inline constexpr int retimerBaseAddress = 0x20;

// 1 on, 0 off, -1 unknown: the power-status signal, and the supervision's
// polls until set-up ends.
extern std::atomic<int> basePowerOn;
// GPU_BASE_PWR_EN reads high.
extern std::atomic<bool> basePowerEnabled;
// Bit n: OAM n present; valid once oamPresenceRead.
extern std::atomic<uint8_t> oamPresentMask;
extern std::atomic<bool> oamPresenceRead;
// Supervision thread.
extern std::array<std::atomic<int>, retimerCount> retimerSetUp;
extern std::atomic<bool> allRetimersSetUp;
extern std::atomic<bool> sensorPollingEnabled;
// The update-status signal.
extern std::atomic<bool> retimerUpdateOnGoing;
// The link-state dump worker.
extern std::atomic<bool> ltssmDumpBusy;
// readRetimerTemperature; cleared by the supervision on resumption.
extern std::atomic<uint8_t> tempReadMask;
// Posted once per accepted dump request.
extern sem_t ltssmSemaphore;

inline bool oamPresent(int n)
{
    return n >= 0 && n < retimerCount && ((oamPresentMask >> n) & 1U) != 0;
}

inline bool isSetUp(int n)
{
    return n >= 0 && n < retimerCount && retimerSetUp[n] == 1;
}

} // namespace phosphor::retimer
