#pragma once

#include <string>

namespace fusewarden
{

// Programs image into the RM of every OAM; the exit status: 255 when the
// image cannot be read, otherwise 0 (each RM's outcome is an event).
int runTool(const std::string& image, const std::string& versionText);

} // namespace fusewarden
