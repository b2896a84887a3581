#pragma once

// One run of railflash over a VR configuration folder.

#include "cli.hpp"

namespace rf
{

// The exit value: 0, 1, -1, -2, 14 or 15.
int runUpdate(const Options& options);

} // namespace rf
