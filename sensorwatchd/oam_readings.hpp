#pragma once

// Per-OAM sideband readings: the GPU die temperature with its bit-error
// cross-check, the inband push of an OAM position's temperatures, and
// GPU power from successive energy samples.

#include <cstdint>
#include <optional>

namespace sensorwatchd
{

int GetDieHotspotFunc(unsigned oam);
void pushInbandOamTemp(unsigned oam);
int readRetimerTemp(int oam, int item);

// Power in watts from two energy samples; nullopt for an invalid pair
// (no time passed, time or energy going back).
std::optional<int32_t> powerFromEnergy(uint64_t previousEnergy,
                                       uint64_t previousNs, uint64_t energy,
                                       uint64_t ns);
// board + the GPU powers, in 64 bits, clamped to int32.
int32_t sumPower(int32_t board, const int32_t* gpus, unsigned count);

} // namespace sensorwatchd
