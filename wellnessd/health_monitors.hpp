#pragma once

// The OAM health check (a worker thread rating each OAM from its power,
// presence, VR faults and sensor thresholds) and the host status monitor
// (gpumetricd's HostDriverStatus into hostDriverUp).

#include <sdbus-c++/TypeTraits.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace sdbus
{
class IConnection;
} // namespace sdbus

namespace wellnessd
{

struct OamHealthRecord;

void OAMHealth_Task();
void CheckOAMHealth();
void CheckVRStatus(const std::string& path, OamHealthRecord& record);
void checkSensorVorelStatus(const std::string& path,
                            std::atomic<uint32_t>& health);

// Reads the eight initial flags and adds the change match to bus, whose
// loop then runs the handler; the match lasts as long as the slot returned
// (empty when it could not be added).
sdbus::Slot StartHostStatusMonitor(sdbus::IConnection& bus);
void OnHostDriverStatusChanged(sdbus::Message& message);

} // namespace wellnessd
