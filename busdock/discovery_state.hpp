#pragma once

// The discovery state kept across restarts when serving bus 1: bus owner
// address and EID, own address and EID, 4 bytes.

#include <cstdint>
#include <optional>
#include <string>

namespace busdock
{

inline constexpr int32_t discoveryStateBus = 1;
inline constexpr const char* discoveryStatePath =
    "/var/lib/mctp_discovery_state";

struct DiscoveryState
{
    uint8_t busOwnerAddress;
    uint8_t busOwnerEid;
    uint8_t ownAddress;
    uint8_t ownEid;
};

// The stored state; nullopt (after its message) when the file cannot be
// read or is short.
std::optional<DiscoveryState> ReadDiscoveryState(const std::string& path);

// Replaces the file atomically; failures are logged.
bool WriteDiscoveryState(const std::string& path, const DiscoveryState& state);

} // namespace busdock
