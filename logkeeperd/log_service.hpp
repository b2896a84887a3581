#pragma once

// The D-Bus front of the log service.

#include <sdbus-c++/IObject.h>

#include <optional>
#include <string>

namespace logkeeper
{

inline constexpr const char* busName = "xyz.openbmc_project.ZalvoLog";
inline constexpr const char* objectPath = "/xyz/openbmc_project/ZalvoLog";
inline constexpr const char* interfaceName = "xyz.openbmc_project.ZalvoLog.API";

// Registers AddNVLog, AddVolatileLog and AddSpiLog on object in this order.
// Returns the name of the first method the object refuses, after writing
// the refusal line to standard error; nullopt when all are registered.
std::optional<std::string> registerMethods(sdbus::IObject& object);

} // namespace logkeeper
