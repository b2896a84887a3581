/*
 * Abstract contracts between the LPC class code and a board back end, made up of pure virtual
 * calls plus one plain record. FIFO readings travel as a list of those records, which the back end
 * puts into a list the caller owns. Settings come in set and get pairs, with each value handed
 * back through a reference and the int left for the result.
 */
#pragma once

// What the LPC classes need of the board: the POST-code reader with its
// FIFO, and the ROM emulator.

#include <cstdint>
#include <list>

namespace pelko::hal
{

struct PostCodeEntry
{
    uint64_t timestamp = 0;
    uint8_t data = 0;
    uint8_t offset = 0;
    bool flag = false;
};

class ILpcPostCode
{
  public:
    virtual ~ILpcPostCode() = default;
    virtual int enableSet(bool enable) = 0;
    virtual int enableGet(bool& enable) = 0;
    virtual int postCodeGet(int& code) = 0;
    virtual int portSet(int port) = 0;
    virtual int portGet(int& port) = 0;
    virtual int passiveSet(bool passive) = 0;
    virtual int passiveGet(bool& passive) = 0;
    virtual int headerConnectedGet(bool& connected) = 0;
};

// Shares no base with ILpcPostCode, so a reader without a FIFO can leave it out and a back end
// with both derives from both.
class ILpcPostCode_fifo
{
  public:
    virtual ~ILpcPostCode_fifo() = default;
    virtual int fifoGet(std::list<PostCodeEntry>& entries) = 0;
    virtual int fifoClear() = 0;
    virtual int fifoStatusGet(int& count, bool& overflow, bool& full,
                              bool& empty) = 0;
    virtual int fifoStatusClear() = 0;
    // The size has no setter in this interface; the three switches beside it each have one.
    virtual int fifoOptionsGet(int& size, bool& circular, bool& discard,
                               bool& autoReset) = 0;
    virtual int fifoCircularSet(bool circular) = 0;
    virtual int fifoDiscardSet(bool discard) = 0;
    virtual int fifoAutoResetSet(bool autoReset) = 0;
};

class ILpcRomEmulator
{
  public:
    virtual ~ILpcRomEmulator() = default;
    virtual int enableSet(bool enable) = 0;
    virtual int enableGet(bool& enable) = 0;
    virtual int romInfoGet(int& sramSize, const char*& romType) = 0;
    virtual int romTypeSet(const char* romType) = 0;
    virtual int romReload() = 0; // no class calls it
    // The data pointer carries no length of its own, so it must cover count bytes.
    virtual int sramWrite(uint32_t start, const uint8_t* data,
                          uint32_t count) = 0;
    virtual int sramRead(uint32_t start, uint8_t* data, uint32_t count) = 0;
};

} // namespace pelko::hal
