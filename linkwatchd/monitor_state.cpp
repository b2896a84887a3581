/*
 * Defines the shared supervision values in their starting state: power off, presence unread, no
 * retimer set up. The semaphore needs sem_init before its first use.
 */
#include "monitor_state.hpp"

namespace phosphor::retimer
{

std::atomic<int> basePowerOn{0};
std::atomic<bool> basePowerEnabled{false};
std::atomic<uint8_t> oamPresentMask{0};
std::atomic<bool> oamPresenceRead{false};
std::array<std::atomic<int>, retimerCount> retimerSetUp{};
std::atomic<bool> allRetimersSetUp{false};
std::atomic<bool> sensorPollingEnabled{false};
std::atomic<bool> retimerUpdateOnGoing{false};
std::atomic<bool> ltssmDumpBusy{false};
std::atomic<uint8_t> tempReadMask{0};
sem_t ltssmSemaphore;

} // namespace phosphor::retimer
