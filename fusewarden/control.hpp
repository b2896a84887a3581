#pragma once

// IBC/eFuse enable switching through POWER_SEQUENCER, and the firmware
// digest held in TOOLS_NVM.

#include "rm.hpp"

#include <cstdint>

namespace fusewarden
{

inline constexpr unsigned rmHashSize = 32;

bool Ctrl_IBC_Efuse_Enable(RMhandle& handle, int oam, bool enable);

// out receives rmHashSize bytes.
bool get_RM_SHA256_HASH(RMhandle& handle, int oam, uint8_t* out);

} // namespace fusewarden
