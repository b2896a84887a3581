#pragma once

// The hot-swap controllers' safe-operating-area limits and sense resistor,
// and the power-manager devices' eFuse state.

#include <string>

struct PowerContext;

// Switches the FPGA rails on and, on designs 23, 25 and 27, programs the
// five hot-swap controllers.  False when any step failed.
bool SetHotswapSOALimits(PowerContext& context);

// True when every OAM's power-manager device reads eFuse state 0.
bool CheckRMEfuseState(PowerContext& context);

// The hardware design number of a HW_DESIGN text: leading blanks, then
// decimal digits; 0 when there are none.
int HardwareDesignNumber(const std::string& text);
