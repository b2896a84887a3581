#pragma once

// The JTAG back ends: JtagHw drives the JTAG controller's character device
// (the processor debug chain), csJtagHw answers without hardware.  Also the
// system-type probe and the cool-reset playback that run on the device.

#include "hal/jtag.hpp"

#include <cstdint>
#include <cstdio>

namespace bmc
{

// The controller's requests (type 0xB2, host byte order).
inline constexpr unsigned long jtagSiocState = 0x4004B200;
inline constexpr unsigned long jtagSiocFreq = 0x4004B201;
inline constexpr unsigned long jtagGiocFreq = 0x8004B202;
inline constexpr unsigned long jtagIocXfer = 0xC018B203;
inline constexpr unsigned long jtagGiocStatus = 0xC004B204;
inline constexpr unsigned long jtagSiocMode = 0x4008B205;
inline constexpr unsigned long jtagPulseTck = 0x4004B207;

inline constexpr int tapCurrent = 16;
inline constexpr int tapReset = 0;
inline constexpr int tapIdle = 1;

struct JtagTapState
{
    uint8_t reset;
    uint8_t from;
    uint8_t endState;
    uint8_t tck;
};

struct JtagXfer
{
    uint8_t type;      // 0 IR, 1 DR
    uint8_t direction; // 1 read, 3 read and write
    uint8_t from;
    uint8_t endState;
    uint32_t reserved;
    uint32_t length; // bits
    uint64_t tdio;   // the buffer's address; TDO comes back in place
};
static_assert(sizeof(JtagXfer) == 24);

struct JtagMode
{
    uint32_t feature;
    uint32_t mode; // 1 hardware, 0 software
};

class JtagHw :
    public pelko::hal::IJtag,
    public pelko::hal::IJtag_tapState,
    public pelko::hal::IJtag_tckFrequency
{
  public:
    JtagHw(int fd, uint32_t hz, bool softwareMode);

    int shift(int direction, uint8_t* in, uint8_t* out, uint32_t numBits,
              int pre, int post, int endState) override;
    int reset() override;
    int tapStateGet(int& state) override;
    int tapStateSet(int state) override;
    int tckFrequencySet(uint32_t& hz) override;
    int tckFrequencyGet(uint32_t& hz) override;

    // Plays the cool-reset script of the probed system type.
    void runCoolReset();
    // Plays one script on this chain (shifts end in Run-Test/Idle).
    void playCoolReset(std::FILE* script);

  private:
    int pulseTck(int count);

    int fd_;
    int state_ = tapReset;
    uint32_t hz_;
};

class csJtagHw :
    public pelko::hal::IJtag,
    public pelko::hal::IJtag_tapState,
    public pelko::hal::IJtag_tckFrequency
{
  public:
    explicit csJtagHw(int fd) : fd_(fd) {}

    int shift(int direction, uint8_t* in, uint8_t* out, uint32_t numBits,
              int pre, int post, int endState) override;
    int reset() override;
    int tapStateGet(int& state) override;
    int tapStateSet(int state) override;
    int tckFrequencySet(uint32_t& hz) override;
    int tckFrequencyGet(uint32_t& hz) override;

  private:
    [[maybe_unused]] int fd_;
    int state_ = tapReset;
    uint32_t hz_ = 5000001; // what a set to the start-up 5 MHz stores
};

// Set by the probe when both IDCODE words are equal.
extern bool is2PSystem;

// Resets the TAP and reads the 64-bit IDCODE; 0 or -1.
int JTAG_get_idcode(int fd, int label);

// What a cool-reset script drives.
class CoolResetTarget
{
  public:
    virtual ~CoolResetTarget() = default;
    virtual void tapReset() = 0;
    virtual void sleepMs(int milliseconds) = 0;
    virtual void shift(int direction, uint8_t* in, uint8_t* out,
                       uint32_t bits) = 0;
};

inline constexpr size_t coolResetBufferSize = 64;

// Reads the script line by line to its end and drives the target.
void playCoolReset(std::FILE* script, CoolResetTarget& target);

} // namespace bmc
