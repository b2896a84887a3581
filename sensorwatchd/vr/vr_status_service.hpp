#pragma once

// xyz.openbmc_project.VRMon: one status object for each of the 18 rails of
// each OAM (144, whatever the board holds) and the control object with the
// DAC register dump.  The service runs on its own thread and io_context;
// other threads change the objects only by posting there.

#include "vr/vr_info.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace sensorwatchd
{

constexpr unsigned vrStatusRails = 18;

// True once every object exists (release store, acquire load).
extern std::atomic<bool> DbusInterfaceCreated;

// The 18 rail status names of an OAM, each bound to its cell of the last
// published status word (-1: never reported).  Only the polling thread
// uses the cells.
std::map<std::string, int32_t*> getOamVrStatusNames(int oam);

// The thread body; returns only when the service has ended.
bool CreateOamVrStatusDbusInterface();

// Posted to the service thread; dropped while the service is not serving.
void postVrValue(const std::string& object, int32_t value);
void postVrStatus(const std::string& object, const std::string& status);
void postVrFlag(const std::string& object, const std::string& property,
                int32_t value);

// Publishes a fault flag or ("Value") a rail's status word; runs on the
// polling thread.
void SetOamVrStatusDbusProperty(const std::string& property, int oam,
                                uint32_t value, const VrInfo& rail);

} // namespace sensorwatchd
