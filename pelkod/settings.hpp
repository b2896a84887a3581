#pragma once

// pelkod's root-only settings file: the addresses it listens on and the
// device key that device.getKey hands out.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelko
{

inline constexpr const char* settingsPath = "/etc/pelkod/settings";

struct Settings
{
    // Numeric IPv6 or IPv4 addresses; loopback unless the file says more.
    std::vector<std::string> listen{"::1", "127.0.0.1"};
    std::optional<std::array<uint8_t, 16>> deviceKey;
    // Why the key is missing, for the log (never the key itself).
    std::string keyProblem = "the settings file is missing";
    // Local peers besides root that may use the server: user names or
    // numeric uids, and groups (names or gids) whose members may.
    std::vector<std::string> allowUsers;
    std::vector<std::string> allowGroups;
    // Open connections at most; past it the longest idle one without the
    // lock makes room for a new client.
    int maxConnections = 128;
    // Seconds one request may take to arrive, whatever its gaps.
    int requestTimeout = 30;
};

// One line for each name of allow_users and allow_groups that admits no
// one: a name this machine does not know or a number that is no valid id.
std::vector<std::string> allowProblems(const Settings& settings);

// Reads path (a regular file, not followed through a symbolic link).
Settings readSettings(const std::string& path = settingsPath);
Settings parseSettings(const std::string& text);

} // namespace pelko
