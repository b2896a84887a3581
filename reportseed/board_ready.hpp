#pragma once

#include <string>

namespace reportseed
{

// Drives the named GPIO line as an output at value and releases it again.
bool setGPIOOutput(const std::string& name, int value);

} // namespace reportseed
