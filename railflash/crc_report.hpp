#pragma once

// The line of the Infineon and MPS jobs that compares the CRC a regulator
// holds with the expected one.

#include <cstdint>
#include <source_location>

namespace rf
{

// Logs "No VR update..." (true) or "expected crc ... doesn't match ..."
// with the device CRC mismatchWidth digits wide and tail ending the line.
// The line carries the place of the job that asks.
bool reportCrcMatch(uint32_t deviceCrc, uint32_t expectedCrc,
                    uint16_t slaveAddress, int mismatchWidth,
                    const char* tail = "",
                    std::source_location at = std::source_location::current());

} // namespace rf
