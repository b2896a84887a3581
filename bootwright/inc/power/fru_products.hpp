#pragma once

// Which accelerator product the UBB and each OAM is, from the product names
// in their FRUs.  Results land in ubbProductId and oamProductIds
// (bootwright.hpp).

#include "bootwright.hpp"

#include <string>

// Rescans the FRU devices, reads the product names of the UBB and OAM FRUs
// and fills the product codes.  Blocks for at least 3 seconds; main thread.
void IdentifyFruProducts();

// The product code of a FRU product name: the first model text, blanks
// included, that the name contains; 0 when none.
ProductId FruProductFromName(const std::string& productName);

// Asks the FRU device service to rescan; a failed call is logged.
void RescanFruDevice();
