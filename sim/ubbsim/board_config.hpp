#pragma once

// Builds the board from its description (board.json):
//   {"buses": [0, 2, 3, ...],
//    "devices": [{"id": "smc_fpga", "model": "smc-fpga", "bus": 4,
//                 "address": "0x25", "options": {...},
//                 "oam": 3, "mux": "oam_mux", "channel": 3,
//                 "enable": {"device": "ubb_fpga", "reg": "0x10",
//                            "mask": "0x02"}}, ...],
//    "gpio": [{"chip": "gpiochip0", "label": "...",
//              "lines": [{"name": "GPU_BASE_PWR_EN", "value": 0}, ...]}],
//    "oam_present": "0xFF"}

#include "board.hpp"

#include <string>

namespace ubbsim
{

void loadBoard(Board& board, const std::string& jsonText);
void loadBoardFile(Board& board, const std::string& path);

} // namespace ubbsim
