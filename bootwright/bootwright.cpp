/*
 * Defines the product ids and per-OAM flags shared program-wide, initially zero or false.
 */
#include "bootwright.hpp"

std::array<ProductId, oamCount> oamProductIds{};
ProductId ubbProductId = 0;

std::array<bool, oamCount> ibcAddressTested{};
