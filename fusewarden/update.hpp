#pragma once

// The RM firmware update protocol through its REMOTE_UPDATE window: update
// password, erase, 256-byte blocks each with its CRC-16 and commit, then
// authentication.

#include "areas.hpp"
#include "register_space.hpp"

#include <chrono>
#include <cstdint>
#include <span>

namespace fusewarden
{

// Register offsets from the REMOTE_UPDATE base.
namespace remote
{
inline constexpr uint16_t REG_PASSWORD = 0x12;
inline constexpr uint16_t REG_PASSWORD_STATUS = 0x1A;
inline constexpr uint16_t REG_COMMAND = 0x23;
inline constexpr uint16_t REG_AUTH_STATUS = 0x24;
inline constexpr uint16_t REG_BUSY = 0x2E;
inline constexpr uint16_t REG_ERROR_LOG = 0x33;
inline constexpr uint16_t REG_COMMIT = 0x3D;
inline constexpr uint16_t REG_DATA = 0x3E;
inline constexpr uint16_t REG_DATA_CRC = 0x13E;

inline constexpr uint8_t CMD_ERASE = 0x04;
inline constexpr uint8_t CMD_AUTHENTICATE = 0x20;
inline constexpr uint8_t CMD_POST_AUTH = 0x10;

inline constexpr unsigned blockSize = 256;
} // namespace remote

// How long the RM may stay busy, and how often it is asked meanwhile.
struct BusyLimit
{
    std::chrono::nanoseconds timeout = std::chrono::seconds(5);
    std::chrono::nanoseconds poll = std::chrono::milliseconds(1);
};

// Programs image (whole 256-byte blocks only; a tail is not sent) through
// the window at base.  True when the device authenticated the image.
bool programRemoteUpdate(RegisterSpace& space, uint16_t base,
                         const Password& password,
                         std::span<const uint8_t> image, const Note& note,
                         const BusyLimit& limit = {});

} // namespace fusewarden
