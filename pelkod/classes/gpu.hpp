/*
 * Declares three classes derived from base whose private handlers share the signature of jtag's
 * handlers: an input, an output and two status streams go in, a uint32_t comes back. gpuDebug
 * holds one i2c, one jtag and one gpuScan by value, so these parts are built and destroyed with
 * it. The hardware and header objects are kept by reference, so they must outlive the instance
 * that uses them.
 */
#pragma once

// The GPU debug port: gpuDebug joins an I2C master, a JTAG chain and the
// GPU scan chain on its two headers.  No instance exists at start-up; the
// classes can be registered like any other.

#include "classes/jtag.hpp"
#include "hal/gpu.hpp"

#include <vector>

namespace pelko::classes
{

// A third of 100 MHz. It has a fraction, so it is a double, while the JTAG base frequency
// tckBaseHz is an integer.
inline constexpr double gpuSckBaseHz = 33333333.333333336;

class i2c : public base
{
  public:
    i2c(const char* name, hal::II2c& i2cHw, hal::IHeader& header);

  private:
    uint32_t transfer(inputStream&, outputStream&, statusStream&,
                      statusStream&);
    uint32_t optionSclFrequencyGet(inputStream&, outputStream&, statusStream&,
                                   statusStream&);
    uint32_t optionSclFrequencySet(inputStream&, outputStream&, statusStream&,
                                   statusStream&);

    hal::II2c& i2c_;
    // A pointer next to the i2c_ reference, so that it can be null, in the way jtag keeps the
    // optional interfaces of its hardware object.
    hal::II2c_sclFrequency* sclFrequency_;
    [[maybe_unused]] hal::IHeader& header_;
    std::vector<uint8_t> readBuffer_;
};

class gpuScan : public base
{
  public:
    gpuScan(const char* name, hal::IGpuDebug& gpu, hal::IHeader& header);

  private:
    uint32_t scan(inputStream&, outputStream&, statusStream&, statusStream&);
    uint32_t enableGet(inputStream&, outputStream&, statusStream&,
                       statusStream&);
    uint32_t enableSet(inputStream&, outputStream&, statusStream&,
                       statusStream&);
    uint32_t optionSckFrequencyGet(inputStream&, outputStream&, statusStream&,
                                   statusStream&);
    uint32_t optionSckFrequencySet(inputStream&, outputStream&, statusStream&,
                                   statusStream&);

    hal::IGpuDebug& gpu_;
    hal::IGpuDebug_sckFrequency* sckFrequency_;
    hal::IHeader& header_;
    hal::IHeader_setEnabled* setEnabled_;
    std::vector<uint8_t> scanBuffer_;
};

class gpuDebug : public base
{
  public:
    gpuDebug(const char* name, hal::IHeader& jtagHeader,
             hal::IHeader& i2cHeader, hal::IGpuDebug& gpu, hal::II2c& i2cHw,
             hal::IJtag& jtagHw);

  private:
    uint32_t headerStatusGet(inputStream&, outputStream&, statusStream&,
                             statusStream&);
    uint32_t headerStatusClear(inputStream&, outputStream&, statusStream&,
                               statusStream&);
    uint32_t headerModeGet(inputStream&, outputStream&, statusStream&,
                           statusStream&);
    uint32_t headerModeSet(inputStream&, outputStream&, statusStream&,
                           statusStream&);
    uint32_t ioPxEnGet(inputStream&, outputStream&, statusStream&,
                       statusStream&);

    hal::IHeader& jtagHeader_;
    hal::IHeader& i2cHeader_;
    hal::IHeader_changeDetect* jtagChange_;
    hal::IHeader_changeDetect* i2cChange_;
    hal::IGpuDebug& gpu_;
    // Members are built in the order of their declaration, so the header and hardware references
    // above are bound before these three parts are constructed, and the parts are destroyed first.
    i2c i2c_;
    jtag jtag_;
    gpuScan gpuScan_;
};

} // namespace pelko::classes
