#pragma once

// What the JTAG class needs of a JTAG chain and of its debug header.  A
// back end offers an optional part by deriving from it; the classes find
// the parts with dynamic_cast.  Every operation returns 0 for success.

#include <cstdint>

namespace pelko::hal
{

class IJtag
{
  public:
    virtual ~IJtag() = default;
    // direction 0 IR, 1 DR; out may be null.  A back end that transfers in
    // place leaves the TDO in in, for the next transfer.
    virtual int shift(int direction, uint8_t* in, uint8_t* out,
                      uint32_t numBits, int pre, int post, int endState) = 0;
    virtual int reset() = 0;
};

class IJtag_tapState
{
  public:
    virtual ~IJtag_tapState() = default;
    virtual int tapStateGet(int& state) = 0;
    virtual int tapStateSet(int state) = 0;
};

class IJtag_tckFrequency
{
  public:
    virtual ~IJtag_tckFrequency() = default;
    // hz: in the requested frequency, out what the back end set.
    virtual int tckFrequencySet(uint32_t& hz) = 0;
    virtual int tckFrequencyGet(uint32_t& hz) = 0;
};

class IJtag_nonDestructiveRead
{
  public:
    virtual ~IJtag_nonDestructiveRead() = default;
};

class IHeader
{
  public:
    virtual ~IHeader() = default;
    virtual int connectedGet(bool& connected, const char*& name) = 0;
    virtual int enabledGet(bool& enabled) = 0;
    virtual int conflictGet(bool& conflicted) = 0;
};

class IHeader_changeDetect
{
  public:
    virtual ~IHeader_changeDetect() = default;
    virtual int changedGet(bool& changed) = 0;
    virtual int changedClear() = 0;
};

class IHeader_setEnabled
{
  public:
    virtual ~IHeader_setEnabled() = default;
    virtual int enabledSet(bool enabled) = 0;
};

class IHeader_trst
{
  public:
    virtual ~IHeader_trst() = default;
    virtual int trstSet(bool asserted) = 0;
    virtual int trstGet(bool& asserted) = 0;
};

} // namespace pelko::hal
