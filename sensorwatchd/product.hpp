#pragma once

// The accelerator product, from the product name of the UBB's FRU as the
// FRU device service publishes it (objects found through the object
// mapper).

#include <string>

namespace sensorwatchd
{

// PRODUCT_PRODUCT_NAME of the first FRU object whose path holds "UBB",
// in path order; "" when none or on a D-Bus failure (logged).
std::string getFruProductName();

// 0 with product set (and cached for the life of the process), 1 without
// a FRU product name, 2 when no known product occurs in it, 255 on any
// other failure; product is untouched unless 0.
int identifyProduct(std::string& product);

// The power-cap reference (85, 90, 95) of the first blank-delimited model
// key found in the FRU product name; 0 when none.  Not cached.
unsigned identifyPowerCapProduct();

// The product string of a FRU product name ("" when none occurs), and its
// power-cap reference (0 when no key occurs), logging the match.
std::string productOfName(const std::string& fruProductName);
unsigned powerCapOfName(const std::string& fruProductName);

} // namespace sensorwatchd
