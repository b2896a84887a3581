#pragma once

// The line of the Infineon and MPS jobs that compares the CRC a regulator
// holds with the expected one.

#include <cstdint>

namespace rf
{

// Logs "No VR update..." (true) or "expected crc ... doesn't match ..."
// with the device CRC mismatchWidth digits wide and tail ending the line.
bool reportCrcMatch(const char* source, uint32_t deviceCrc,
                    uint32_t expectedCrc, uint16_t slaveAddress,
                    int mismatchWidth, const char* tail = "");

} // namespace rf
