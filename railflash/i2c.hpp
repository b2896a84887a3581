#pragma once

// One-shot I2C transfers of the tool, outside any VR job: each opens the
// bus, selects the address, does one transfer and closes the bus.  No PEC.
// Every failure logs one error line; 0 on success, -1 on failure.

#include <cstdint>

namespace rf
{

int I2CWrite(uint8_t bus, uint16_t address, const uint8_t* data,
             unsigned length);
int I2CWrite(uint8_t bus, uint16_t address, uint8_t reg, uint8_t value);
int I2CWrite(uint8_t bus, uint16_t address, uint8_t value);
// A write of the register byte, then a read of length bytes.
int I2CRead(uint8_t bus, uint16_t address, uint8_t reg, uint8_t* buffer,
            unsigned length);

} // namespace rf
