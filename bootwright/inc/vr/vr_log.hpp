#pragma once

// Log lines and fixed names of the VR update jobs: console lines and
// persistent Redfish entries under the source name "vr-service".

#include "logging.hpp"
#include "zalvolib.hpp"

#include <cstdint>

#define VR_LINE(lvl)                                                           \
    Logger(phosphor::logging::level::lvl, "vr-service", __LINE__, true, false, \
           true, "", "", "", "")

#define VR_PERSISTENT(lvl, messageId, args)                                    \
    Logger(phosphor::logging::level::lvl, "vr-service", __LINE__, false, true, \
           true, messageId, args, "", "")

inline constexpr const char* fruService = "xyz.openbmc_project.FruDevice";
inline constexpr const char* fruManagerPath = "/xyz/openbmc_project/FruDevice";
inline constexpr const char* fruManagerInterface =
    "xyz.openbmc_project.FruDeviceManager";
inline constexpr const char* vrImageInterface =
    "xyz.openbmc_project.Bootwright.SecureImageInfo.VR";
// The UBB's FRU EEPROM bus, also the index of its record.
inline constexpr uint8_t ubbFruBus = 14;
