#pragma once

// Serves every bus of the board as a file "i2c-N" in one FUSE mount.
// Clients' ioctl arguments are read and written in their memory with
// process_vm_readv/writev (i2c-dev ioctl numbers carry no size, so FUSE
// hands over the raw pointer); that needs root, which the board
// environment is.

#include "board.hpp"

#include <mutex>
#include <string>

namespace ubbsim
{

// Mounts at mountpoint and serves until SIGTERM/SIGINT; returns the exit
// code.
int serveFuse(Board& board, std::mutex& lock, const std::string& mountpoint);

} // namespace ubbsim
