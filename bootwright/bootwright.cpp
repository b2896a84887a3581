#include "bootwright.hpp"

std::atomic<bool> dbusServiceReady{false};

std::array<ProductId, oamCount> oamProductIds{};
ProductId ubbProductId = 0;

std::array<bool, oamCount> ibcAddressTested{};
