#pragma once

// The SGPIO status registers of the SMC FPGA (bus 12, 0x23) and of the UBB
// FPGA (bus 3, 0x56), register 0xE0: fault bits 0x77, write 1 to clear.

// Clears every fault bit once at standby; true when the status was read,
// written and read back.
bool InitSMCFPGASgpioStatus();
bool InitUBBFPGASgpioStatus();

// True when the UBB FPGA's status was read and showed no fault bit; fault
// bits found are cleared.
bool CheckUBBFPGASgpioFault();
// 0 no fault bit, 1 fault bits found and cleared, 2 found but the clearing
// write failed, -1 the read failed.
int CheckSMCFPGASgpioFault();
