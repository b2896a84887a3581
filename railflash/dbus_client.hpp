#pragma once

// railflash's client of bootwright's VR information and secure-image
// properties.  Failures are logged and never end the run.

#include <string>

namespace rf
{

inline constexpr const char* bootwrightService =
    "xyz.openbmc_project.Bootwright";
inline constexpr const char* vrInfoPath =
    "/xyz/openbmc_project/Bootwright/VR_Info";
inline constexpr const char* vrInfoInterface =
    "xyz.openbmc_project.Bootwright.VR_Info";

// A string property of a board interface on the VR_Info object.
void SetRailFlashDbusProperty(const std::string& interface,
                              const std::string& property,
                              const std::string& value);

// A string property of the per-VR interface of board and vrIndex.
void SetVRInfoDbusProperty(const std::string& board, int vrIndex,
                           const std::string& property,
                           const std::string& value);

// A string property of bootwright's service; "" on any failure.
std::string getVrInfoFromDbus(const std::string& interface,
                              const std::string& objectPath,
                              const std::string& property);

// A boolean property of a service; false on a failed call.
bool getBoolProperty(const std::string& service, const std::string& path,
                     const std::string& interface, const std::string& property);

} // namespace rf
