#pragma once

#include "options.hpp"

namespace busdock
{

// Start-up, serving and shut-down.  Returns the exit status: 0 after a
// normal end, 1 when start-up failed.
int runEndpoint(const Options& options);

} // namespace busdock
