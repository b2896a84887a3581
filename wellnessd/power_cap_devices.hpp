#pragma once

// The six device operations behind the power caps, each with its
// preconditions (base power on, the OAM present, its host driver up).

#include <cstdint>

namespace wellnessd
{

inline constexpr uint32_t noPowerLimit = 0xFFFFFFFF;

void SetOamPowerLimit(uint8_t oam, uint32_t watts);
// noPowerLimit when it cannot be read.
uint32_t GetOamPowerLimit(uint8_t oam);
bool GetNpmStatus();
bool SetNpmStatus(bool on);
uint32_t GetNpmPowerLimit();
bool SetNpmPowerLimit(uint32_t watts);

} // namespace wellnessd
