#pragma once

// One I2C bus through i2c-dev, for the presence register read: opened,
// pointed at a device, read, closed again by the caller.

#include <cstddef>
#include <cstdint>

namespace gpumetricd
{

class I2cBusHandle
{
  public:
    explicit I2cBusHandle(int bus) : bus(bus) {}

    void openBus();
    bool setSlaveAddress(uint8_t address);
    // The number of bytes read; 0 when the address could not be set or the
    // register byte was not written; the read's negative result.
    int readRegister(uint8_t address, uint8_t reg, uint8_t* buffer,
                     size_t length);
    void closeBus();

  private:
    int32_t fd = -1;
    int32_t bus;
};

} // namespace gpumetricd
