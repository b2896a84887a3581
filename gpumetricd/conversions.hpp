#pragma once

// How the sideband library's out-values become cell values.  Pure
// functions, so the fuzz target can drive them without a board.

#include "metric_table.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace gpumetricd
{

// Truncation toward zero; beyond the int32 range the nearest limit, NaN 0.
// (A plain cast is undefined for those.)
int32_t truncateToInt32(double value);

// The temperature cell: the float x 1000 in single precision, truncated.
int32_t milliDegrees(float temperature);

// The data fabric word: bits 0-15 memory clock, 16-27 fabric clock, bit 28
// the UCLK at half the memory clock; bits 29-31 carry nothing.
struct DfPstateClocks
{
    int32_t fabricClock;
    int32_t memoryClock;
    int32_t uclk;
};
DfPstateClocks decodeDfPstate(uint32_t word);

// The lane count of a link width code (low four bits 1/2/4/8), else -2.
int32_t laneCount(uint8_t widthCode);

// The UUID text: the buffer up to its first NUL, at most its size, with
// every byte that is not part of valid UTF-8 (as D-Bus requires) made '?'.
inline constexpr size_t uuidBufferSize = 64;
std::string uuidText(const char* buffer, size_t size);

// True when text is valid UTF-8 as D-Bus strings must be (no NUL, no
// overlong forms, no surrogates or non-characters).
bool isBusString(const std::string& text);

// One successful energy reading (E, T in ns) on the OAM's series.  The
// first reading and one whose counter or timestamp went back start a new
// series (card power -2); one with the previous timestamp adds nothing.
void addEnergyReading(OamPowerRecord& record, uint64_t energy,
                      uint64_t timestampNs);

// The accelerator model whose key (the model name with a space on each
// side) occurs first in the key table's order, or 0.
int modelFromProductName(const std::string& productName);

} // namespace gpumetricd
