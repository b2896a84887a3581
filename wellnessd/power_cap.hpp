#pragma once

// The board's power caps: one per OAM, their sum as the baseboard cap, and
// the node power management (NPM) cap with its switch.  Applied through the
// sideband library, kept in /var/lib/wellnessd/power_cap, re-applied by
// PowerCap_Task whenever a device reports a higher limit.

#include <array>
#include <cstdint>
#include <string>

namespace wellnessd
{

inline constexpr size_t powerCapRecordSize = 37;
using PowerCapRecord = std::array<uint8_t, powerCapRecordSize>;

// The file's record: eight OAM caps, the NPM cap (u32 little-endian each),
// then the NPM switch byte.
struct PowerCaps
{
    std::array<uint32_t, 8> gpu{};
    uint32_t npm = 0;
    uint8_t npmEnabled = 0;
};
PowerCapRecord EncodePowerCaps(const PowerCaps& caps);
PowerCaps DecodePowerCaps(const PowerCapRecord& record);

// The reference watts of the first product key found in name, 0 for none;
// key receives the key.
uint32_t PowerCapOfProduct(const std::string& name, std::string* key);

// total shared over the OAMs whose bits are set in presentMask, in index
// order, the rest one watt each to the first of them; other slots get 0.
std::array<uint32_t, 8> ShareCap(uint32_t total, uint8_t presentMask);

void PowerCap_Task();

uint32_t GpuPowerCap(unsigned gpu);
uint32_t UbbPowerCap();
uint32_t NpmUbbPowerCap();
bool NpmEnabled();
void SetGpuPowerCap(unsigned gpu, uint32_t watts);
void SetUbbPowerCap(uint32_t watts);
void SetNpmUbbPowerCap(uint32_t watts);
void SetNpmEnabled(bool enabled);

} // namespace wellnessd
