#pragma once

// Reading an IPMI FRU information image: the common header and the board
// and product info areas, into the property names the FRU device service
// publishes (BOARD_MANUFACTURER, PRODUCT_PRODUCT_NAME, ...).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fru
{

using Bytes = std::vector<uint8_t>;
using Fields = std::map<std::string, std::string>;
// Reads count bytes at offset; nullopt when the device does not answer.
using Reader =
    std::function<std::optional<Bytes>(unsigned offset, unsigned count)>;

// nullopt when there is no valid FRU image (absent device, erased, bad
// checksum).
std::optional<Fields> parse(const Reader& read);

} // namespace fru
