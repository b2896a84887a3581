#pragma once

// Log lines and fixed names of the VR update jobs: console lines and
// persistent Redfish entries, each prefixed with the calling file and line.

#include "logging.hpp"
#include "zalvolib.hpp"

#include <cstdint>

#define VR_LINE(lvl)                                                           \
    Logger(phosphor::logging::level::lvl, __FILE__, __LINE__, true, false,     \
           true, "", "", "", "")

#define VR_PERSISTENT(lvl, messageId, args)                                    \
    Logger(phosphor::logging::level::lvl, __FILE__, __LINE__, false, true,     \
           true, messageId, args, "", "")

inline constexpr const char* fruService = "xyz.openbmc_project.FruDevice";
inline constexpr const char* fruManagerPath = "/xyz/openbmc_project/FruDevice";
inline constexpr const char* fruManagerInterface =
    "xyz.openbmc_project.FruDeviceManager";
inline constexpr const char* vrImageInterface =
    "xyz.openbmc_project.Bootwright.SecureImageInfo.VR";
// The UBB's FRU EEPROM bus, also the index of its record.
inline constexpr uint8_t ubbFruBus = 14;
