#pragma once

// Reading an IPMI FRU information image: the common header and the board
// and product info areas and the MultiRecord list, into the property names the
// FRU device service publishes (BOARD_MANUFACTURER, PRODUCT_PRODUCT_NAME, ...).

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

struct Image
{
    // nullopt when there is no usable FRU image.
    std::optional<Fields> fields;
    // An image was there (header format byte 1) but a checksum or a length
    // was wrong: the inventory's data are not valid.
    bool corrupt = false;
};

// Board and product fields, and the OEM MultiRecord fields as
// MULTIRECORD_VR_HW_DESIGN, MULTIRECORD_THERMAL_MODEL and
// MULTIRECORD_AIR_FLOW_DIR.  An absent or erased device is not corrupt.
Image parse(const Reader& read);

} // namespace fru
