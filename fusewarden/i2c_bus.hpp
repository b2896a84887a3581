#pragma once

// One opened /dev/i2c-N.  Every user opens the bus for one operation and the
// descriptor closes with the object; each transfer below is a single
// system call, so another process on the same bus cannot split it.

#include <cstdint>

namespace fusewarden
{

class I2cBus
{
  public:
    explicit I2cBus(unsigned bus);
    ~I2cBus();
    I2cBus(const I2cBus&) = delete;
    I2cBus& operator=(const I2cBus&) = delete;

    bool SetSlaveAddr_(uint16_t addr);

    // One write() of [offset hi, offset lo, data...]; len up to 256.
    bool WriteToMemFrom(uint16_t slave, uint16_t offset, const uint8_t* data,
                        unsigned len);
    // One I2C_RDWR of [w: offset hi, lo][r: len]; len on success, else 0.
    int ReadFromMem(uint16_t slave, uint16_t offset, uint8_t* data,
                    unsigned len);
    // SMBus I2C-block read; bytes read, a negative error, or 0.
    int ReadSmbus(uint16_t slave, uint16_t command, uint8_t* data,
                  unsigned len);

    void CloseChannel();

  private:
    bool selectSlave(uint16_t slave);

    int fd = -1;
};

} // namespace fusewarden
