#pragma once

// The SGPIO status registers of the SMC FPGA (bus 12, 0x23) and of the UBB
// FPGA (bus 3, 0x56), register 0xE0: fault bits 0x77, write 1 to clear.

// Clears every fault bit once at standby; true when the status was read,
// written and read back.
bool InitSMCFPGASgpioStatus();
bool InitUBBFPGASgpioStatus();
