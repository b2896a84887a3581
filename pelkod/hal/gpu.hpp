#pragma once

// What the GPU debug classes need: the GPU debug header's scan chain and
// mode, and an I2C master on the header.

#include <cstdint>

namespace pelko::hal
{

class IGpuDebug
{
  public:
    virtual ~IGpuDebug() = default;
    virtual int ioPxEnGet(bool& enabled) = 0;
    virtual int headerModeGet(int& mode) = 0;
    virtual int headerModeSet(int mode) = 0;
    virtual int scan(int numBits, uint8_t* out) = 0;
};

class IGpuDebug_sckFrequency
{
  public:
    virtual ~IGpuDebug_sckFrequency() = default;
    virtual int sckFrequencySet(int& hz) = 0;
    virtual int sckFrequencyGet(int& hz) = 0;
};

class II2c
{
  public:
    virtual ~II2c() = default;
    virtual int transfer(int address7, int& writeCount,
                         const uint8_t* writeData, int& readCount,
                         uint8_t* readData) = 0;
};

class II2c_sclFrequency
{
  public:
    virtual ~II2c_sclFrequency() = default;
    virtual int sclFrequencySet(int& hz) = 0;
    virtual int sclFrequencyGet(int& hz) = 0;
};

} // namespace pelko::hal
