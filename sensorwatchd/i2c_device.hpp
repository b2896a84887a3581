#pragma once

// One I2C bus's character device, with SMBus I2C-block register reads and
// writes against a 7-bit address, and PEC computed here (the kernel adds
// none to I2C-block transfers).  Every operation reports a status code.

#include <cstdint>

namespace sensorwatchd
{

enum I2cStatus : int
{
    i2cOk = 0,
    i2cOpenFailed = 1,
    i2cAddressFailed = 2,
    i2cPecFailed = 3,
    i2cWriteFailed = 4,
    i2cShortRead = 5,
    i2cImplausible = 6, // set by callers
};

// SMBus PEC: CRC-8, polynomial 0x07, initial 0.
uint8_t smbusPec(const uint8_t* data, unsigned length, uint8_t crc = 0);

class I2cDevice
{
  public:
    explicit I2cDevice(int bus);

    void OpenDevice(int* status);
    int ReadDevice(int* status, uint16_t address, uint8_t command,
                   uint8_t* buffer, unsigned length, bool usePec);
    int WriteDevice(int* status, uint16_t address, uint8_t command,
                    const uint8_t* data, unsigned length, bool usePec);
    void CloseDevice();
    int GetBus() const
    {
        return bus_;
    }

  private:
    bool setAddress(int* status, uint16_t address);
    bool setPec(int* status, bool on);
    int ReadDevice_PEC(int* status, uint16_t address, uint8_t command,
                       uint8_t* buffer, unsigned length);
    int WriteDevice_PEC(int* status, uint16_t address, uint8_t command,
                        const uint8_t* data, unsigned length);

    int fd_ = -1;
    int bus_;
};

} // namespace sensorwatchd
