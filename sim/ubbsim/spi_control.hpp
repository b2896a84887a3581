#pragma once

// Control requests of the UBB SPI path ("spi ..."): its counts, the
// programming scripts' marks, faults, and the flashes' content.

#include "board.hpp"

#include <string>
#include <vector>

namespace ubbsim
{

// Throws std::runtime_error with the error text.
std::string spiRequest(Board& board, const std::vector<std::string>& a);

} // namespace ubbsim
