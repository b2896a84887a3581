#pragma once

// Queries of bootwright (power status, VR information) and of gpumetricd
// (host driver status), and the handlers of their change signals.  Each
// query makes one attempt, never throws and returns a neutral value.

#include <string>

struct sd_bus_message;

namespace sensorwatchd
{

inline constexpr const char* bootwrightService =
    "xyz.openbmc_project.Bootwright";
inline constexpr const char* bootwrightPath = "/xyz/openbmc_project/Bootwright";
inline constexpr const char* powerStatusInterface =
    "xyz.openbmc_project.Bootwright.Power_Status";
inline constexpr const char* vrInfoPath =
    "/xyz/openbmc_project/Bootwright/VR_Info";
inline constexpr const char* vrInfoInterface =
    "xyz.openbmc_project.Bootwright.VR_Info";
inline constexpr const char* gpuService = "xyz.openbmc_project.VorelService";
inline constexpr const char* gpuPathPrefix = "/xyz/openbmc_project/Vorel/GPU";
inline constexpr const char* sensorValueInterface =
    "xyz.openbmc_project.Sensor.Value";

std::string getSequencerProperty(const std::string& interface,
                                 const std::string& path,
                                 const std::string& property);
long getOamHwDesign(unsigned oam);
long getUbbHwDesign();
// 1 on, 0 off (or the enable line low when confirm), -1 not known yet,
// from the state kept from bootwright's change signals (no call).  Reads
// the presence register once per power-on period.
int getBasePowerStatus(bool confirmWithEnableLine);

void CheckDriverStatus();

// Main-loop signal handlers.
void onBasePowerStatusChanged(sd_bus_message* message);
void onHostDriverStatusChanged(sd_bus_message* message);

} // namespace sensorwatchd
