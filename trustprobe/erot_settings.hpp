#pragma once

// The library's settings file: the expected root digest of the certificate
// chain and the reset guard word, as the platform ships them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace erot
{

inline constexpr const char* settingsPath = "/etc/erotlib/settings";
inline constexpr uint32_t defaultResetGuard = 0x5A5AA5A5;

struct Settings
{
    std::optional<std::array<uint8_t, 48>> rootDigest;
    uint32_t resetGuard = defaultResetGuard;
};

// Reads path (a regular file of root's, not followed through a symbolic
// link); keys that are missing or malformed keep their defaults, and a
// file root's in name only is taken as missing.
Settings readSettings(const std::string& path = settingsPath);

// The parser behind readSettings.
Settings parseSettings(const std::string& text);

} // namespace erot
