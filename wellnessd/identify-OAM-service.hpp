#pragma once

// Whether an OAM sits in a slot that its thermal SKU does not suit.

#include <string>

namespace wellnessd
{

bool OAMIsRelocate(const std::string& thermalSku, unsigned oam,
                   const std::string& thermalDirection);

} // namespace wellnessd
