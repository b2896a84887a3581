#pragma once

// The UBB's temperatures and power figures pushed to OAM 0 over the
// sideband link after each UBB round with base power on.

#include <cstdint>

namespace sensorwatchd
{

void pushInbandUbbTemp();
void pushInbandUbbPower();

// Item 0 to 22 of the UBB temperatures; -1 for any other item.
int16_t ubbInbandTempValue(unsigned item);
// Item 0 the UBB power, item 1 the power cap (400 + the GPUs' selected
// card powers, or the node power management cap); -1 for any other item
// or when the cap cannot be read.  Values past the 16-bit range saturate.
int16_t getNpmUbbPowerCap(int item);

int16_t saturate16(int64_t value);

} // namespace sensorwatchd
