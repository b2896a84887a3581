#pragma once

// A FRU EEPROM (24C32-like, 2-byte addressing) holding an IPMI FRU image
// with a board and a product info area, made from text fields.  The fields
// come from board.json options and can be changed through the control
// socket ("fru BUS ADDR set FIELD TEXT"), which rewrites the image.

#include "../device.hpp"
#include "../registry.hpp"

#include <map>
#include <optional>
#include <string>

namespace ubbsim
{

class FruEeprom : public RegisterDevice
{
  public:
    explicit FruEeprom(const ModelOptions& options);

    // Field names: board_manufacturer, board_product, board_serial,
    // board_part_number, product_manufacturer, product_name,
    // product_part_number, product_version, product_serial, and the OEM
    // MultiRecord fields vr_hw_design, thermal_model, air_flow_dir.
    bool setField(const std::string& field, const std::string& text);
    std::optional<std::string> field(const std::string& field) const;
    // All bytes 0xFF: no FRU image at all.
    void erase();

  private:
    void encode();

    std::map<std::string, std::string> fields_;
};

} // namespace ubbsim
