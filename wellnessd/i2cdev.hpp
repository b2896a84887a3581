#pragma once

// wellnessd's I2C device helper: one bus, opened, used and closed within
// one call of its user.

#include <cstdint>

namespace wellnessd
{

class I2cDevice
{
  public:
    explicit I2cDevice(unsigned bus) : bus_(bus) {}
    ~I2cDevice();
    I2cDevice(const I2cDevice&) = delete;
    I2cDevice& operator=(const I2cDevice&) = delete;

    bool OpenDevice();
    bool SetSlaveAddress(uint8_t address);
    // One SMBus I2C-block read; the number of bytes read or a negative
    // error.
    int ReadBlock(uint8_t address, uint8_t reg, uint8_t* buffer,
                  uint8_t length);
    void CloseDevice();

  private:
    unsigned bus_;
    int fd_ = -1;
};

} // namespace wellnessd
