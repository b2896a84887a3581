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

// "script ...": the plans and records of the programming scripts'
// stand-ins (sim/tools): each run reports "script ran NAME ARG..." and
// exits with the status it is answered.
//   script plan NAME STATUS...   the next runs' exit statuses (then 0)
//   script runs NAME             how many runs since the last clear
//   script args NAME I           the arguments of run I (from 0)
//   script clear [NAME]
std::string scriptRequest(const std::vector<std::string>& a);

} // namespace ubbsim
