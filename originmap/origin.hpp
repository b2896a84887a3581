#pragma once

// The origin of condition of a Redfish message: the URI of the resource the
// message concerns, worked out from its id and first two arguments.

#include <string>

namespace originmap
{

// Empty when no origin is known.
std::string getOriginOfCondition(const std::string& messageId,
                                 const std::string& arg1,
                                 const std::string& arg2);

// The origin of a sensor by the prefix of its name, or empty.
std::string getSensorOrigin(const std::string& name);

} // namespace originmap
