#pragma once

// The monitor's two small hardware routines: one I2C register access and
// the read of the GPU base power enable line.

#include <cstdint>

namespace phosphor::retimer
{

class i2cUtil
{
  public:
    // SMBus I2C block write and/or read at registerOffset; the device is
    // opened for this call only.  True when a transfer was asked for and
    // every one asked for succeeded.
    static bool WriteReadBytes(int bus, int slaveAddress,
                               uint8_t registerOffset, int writeLength,
                               const uint8_t* writeBuffer, uint8_t readLength,
                               uint8_t* readBuffer);
    // The same, refusing lengths that do not match their buffers.
    static bool WriteReadBytesChecked(int bus, int slaveAddress,
                                      uint8_t registerOffset, int writeLength,
                                      const uint8_t* writeBuffer,
                                      uint8_t readLength, uint8_t* readBuffer);
};

inline constexpr int basePowerEnableLine = 69; // GPU_BASE_PWR_EN

// 0 or 1, -1 when the line cannot be had (a busy line is asked again every
// 10 µs, 10,000 times).  Serialised by a lock of its own.
int GetGPIOValue(int lineOffset);

// False (and basePowerEnabled cleared) on the first of three reads that
// gives 0; a failed read does not count as 0.
bool checkGpuBasePowerEnabled();

} // namespace phosphor::retimer
