/*
 * Drives a JTAG chain through ioctl calls on the controller's device, offers a twin with the same
 * interface that touches no device, and tells one- from two-processor systems by their IDCODE
 * words. A shift may pulse the clock before and after one in-place transfer, then records the end
 * state that tapStateGet reports. The probe leaves its result in the global is2PSystem, from which
 * runCoolReset chooses its script, so JTAG_get_idcode has to run first. Playback reaches the chain
 * through a small adapter that turns script operations into calls on JtagHw.
 */
#include "bmc/jtag_hw.hpp"

#include "common/time.hpp"
#include "debug_log.hpp"

#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace bmc
{

using pelko::debugLog;

// The probe sets this and does not clear it: once true, it stays true through a later probe that
// finds differing words.
bool is2PSystem = false;

// The descriptor must already be open and is not closed here. A refused mode or frequency is not
// fatal, so construction always completes.
JtagHw::JtagHw(int fd, uint32_t hz, bool softwareMode) : fd_(fd), hz_(hz)
{
    JtagMode mode{0, softwareMode ? 0u : 1u};
    if (int rc = ioctl(fd_, jtagSiocMode, &mode); rc < 0)
    {
        const int e = errno;
        debugLog(3,
                 "JtagHw::JTAG_SIOCMODE Failure: 0x%x, errno: %d.\n error "
                 "message:%s",
                 rc, e, std::strerror(e));
    }
    // The rate is read back after the set because the controller may settle on another one; hz_
    // keeps the rate reported, or 0 if it cannot be read.
    uint32_t set = hz_;
    ioctl(fd_, jtagSiocFreq, &set);
    uint32_t back = 0;
    if (ioctl(fd_, jtagGiocFreq, &back) < 0)
    {
        back = 0;
    }
    hz_ = back;
    debugLog(3, "JtagHw::set TCK freq is %u\n", hz_);
}

int JtagHw::pulseTck(int count)
{
    // The count travels as the argument value itself.
    const int rc = ioctl(fd_, jtagPulseTck, static_cast<unsigned long>(count));
    if (rc < 0)
    {
        const int e = errno;
        std::printf("pulse_tck: Failure: 0x%x, errno: %d.\n error message:%s",
                    rc, e, std::strerror(e));
        std::fflush(stdout);
        return 1;
    }
    return 0;
}

// The transfer works in place: in must be writable, hold numBits rounded up to whole bytes, and
// afterwards contains TDO instead of the data sent. A zero length returns before the device is
// touched and leaves the state as it was. On a failed transfer, out and state_ are unchanged.
int JtagHw::shift(int direction, uint8_t* in, uint8_t* out, uint32_t numBits,
                  int pre, int post, int endState)
{
    debugLog(3,
             "PELKO IOCTL SHIFT Operation:%d, BITs Count: 0x%x, TermState: "
             "0x%x\n",
             direction, numBits, endState);
    if (numBits == 0)
    {
        return 0;
    }
    uint32_t current = 0;
    // The controller is asked for the real state, since state_ only mirrors what was last recorded
    // here. Extra clocks are given in Run-Test/Idle, where the TAP can stay while TCK runs; if the
    // query fails they are skipped.
    if (ioctl(fd_, jtagGiocStatus, &current) == 0 && current == tapIdle)
    {
        debugLog(3, "PELKO performing pulse_tck pre-shift operation because "
                    "starting state is RTI (0x1) \n");
        pulseTck(pre);
    }
    JtagXfer xfer{};
    // Direction 1 selects the data register, any other value the instruction register. The
    // transfer itself is always read and write.
    xfer.type = direction == 1 ? 1 : 0;
    xfer.direction = 3;
    xfer.from = tapCurrent;
    xfer.endState = static_cast<uint8_t>(endState);
    xfer.length = numBits;
    xfer.tdio = reinterpret_cast<uintptr_t>(in);
    if (int rc = ioctl(fd_, jtagIocXfer, &xfer); rc < 0)
    {
        const int e = errno;
        debugLog(3,
                 "JtagHw::shift: JTAG_IOCXFER Failure: 0x%x, errno: %d.\n "
                 "error message:%s",
                 rc, e, std::strerror(e));
        return 1011;
    }
    if (endState == tapIdle)
    {
        debugLog(3, "PELKO performing pulse_tck post-shift operation because "
                    "ending state is RTI (0x1) \n");
        pulseTck(post);
    }
    if (out != nullptr)
    {
        // Rounds up to whole bytes: 9 bits copy (9 + 7) / 8 = 2 bytes.
        std::memcpy(out, in, (static_cast<size_t>(numBits) + 7) / 8);
    }
    state_ = endState;
    return 0;
}

// Starts from whatever state the TAP is in. The recorded state changes only once the controller
// has accepted the request.
int JtagHw::reset()
{
    JtagTapState tap{1, tapCurrent, tapReset, 10};
    if (int rc = ioctl(fd_, jtagSiocState, &tap); rc < 0)
    {
        debugLog(1, "pelko ioctl JTAG_RESET, error: 0x%x.\n", rc);
        return 1011;
    }
    state_ = tapReset;
    return 0;
}

int JtagHw::tapStateGet(int& state)
{
    state = state_;
    return 0;
}

// Only a request for the reset state reaches the controller; any other state is just recorded for
// tapStateGet.
int JtagHw::tapStateSet(int state)
{
    debugLog(3, "tapState to Set %d ", state);
    if (state == tapReset)
    {
        reset();
    }
    state_ = state;
    return 0;
}

// hz is both input and output: it carries the request in and the controller's actual rate out. If
// the read-back fails, it keeps the requested value.
int JtagHw::tckFrequencySet(uint32_t& hz)
{
    debugLog(3, "input freq is %u ", hz);
    if (int rc = ioctl(fd_, jtagSiocFreq, &hz); rc < 0)
    {
        debugLog(1, "pelko ioctl JTAG_SIOCFREQ failed, status: 0x%x.\n", rc);
        std::printf("pelko ioctl JTAG_SIOCFREQ failed, status: 0x%x.\n", rc);
    }
    if (int rc = ioctl(fd_, jtagGiocFreq, &hz); rc < 0)
    {
        debugLog(1, "pelko ioctl JTAG_GIOCFREQ failed, status: 0x%x.\n", rc);
        std::printf("pelko ioctl JTAG_GIOCFREQ failed, status: 0x%x.\n", rc);
    }
    std::fflush(stdout);
    hz_ = hz;
    return 0;
}

// On failure, returns 1006 and leaves both hz and the stored rate untouched.
int JtagHw::tckFrequencyGet(uint32_t& hz)
{
    uint32_t back = 0;
    if (int rc = ioctl(fd_, jtagGiocFreq, &back); rc < 0)
    {
        debugLog(1, "Get freq failed IOCTL error, status: 0x%x", rc);
        return 1006;
    }
    debugLog(3, "Get freq is %u ", back);
    hz_ = back;
    hz = back;
    return 0;
}

int csJtagHw::shift(int direction, uint8_t*, uint8_t* out, uint32_t numBits,
                    int, int, int endState)
{
    if (direction > 1)
    {
        return 1011;
    }
    // No chain behind it: no TDO, and nothing stale either.
    if (out != nullptr && numBits > 0)
    {
        std::memset(out, 0, (static_cast<size_t>(numBits) + 7) / 8);
    }
    state_ = endState;
    return 0;
}

int csJtagHw::reset()
{
    state_ = tapReset;
    return 0;
}

int csJtagHw::tapStateGet(int& state)
{
    state = state_;
    return 0;
}

int csJtagHw::tapStateSet(int state)
{
    state_ = state;
    return 0;
}

// Caps the request at 5 MHz and adds one: 1000000 becomes 1000001 and 10000000 becomes 5000001.
// Capping before the addition also keeps the largest 32-bit request from wrapping to 0.
int csJtagHw::tckFrequencySet(uint32_t& hz)
{
    hz_ = std::min<uint32_t>(hz, 5000000) + 1;
    hz = hz_;
    return 0;
}

int csJtagHw::tckFrequencyGet(uint32_t& hz)
{
    hz = hz_;
    return 0;
}

// After a TAP reset, devices that have an IDCODE register select it for the next data scan, so no
// instruction shift is needed. The 64 bits hold two 32-bit codes; two equal words mean two
// identical processors in the chain. The label affects only the log text.
int JTAG_get_idcode(int fd, int label)
{
    JtagTapState tap{1, tapCurrent, tapReset, 10};
    if (int rc = ioctl(fd, jtagSiocState, &tap); rc < 0)
    {
        const int e = errno;
        debugLog(3,
                 "JTAG_get_idcode::JTAG_SIOCSTATE Failure: 0x%x, errno: "
                 "%d.\n error message:%s",
                 rc, e, std::strerror(e));
        return -1;
    }
    uint8_t idcode[8] = {};
    JtagXfer xfer{};
    xfer.type = 1;
    xfer.direction = 1;
    xfer.from = tapCurrent;
    xfer.endState = tapIdle;
    xfer.length = 64;
    xfer.tdio = reinterpret_cast<uintptr_t>(idcode);
    debugLog(3, "JTAG_get_idcode::xfer.tdio: %p, idcode: %p",
             static_cast<void*>(idcode), static_cast<void*>(idcode));
    if (int rc = ioctl(fd, jtagIocXfer, &xfer); rc < 0)
    {
        const int e = errno;
        debugLog(3,
                 "JTAG_get_idcode::XFER Failure: 0x%x, errno: %d.\n error "
                 "message:%s",
                 rc, e, std::strerror(e));
        return -1;
    }
    uint32_t lower = 0;
    uint32_t higher = 0;
    // Copied in host byte order: the first four bytes received form the lower word.
    std::memcpy(&lower, idcode, 4);
    std::memcpy(&higher, idcode + 4, 4);
    debugLog(3, "%s_IDCODE=0x%llx\n", label != 0 ? "CPU" : "FPGA",
             static_cast<unsigned long long>(higher) << 32 | lower);
    debugLog(3, "Lower_IDCODE=0x%x, Higher_IDCODE=0x%x\n", lower, higher);
    if (lower == higher)
    {
        is2PSystem = true;
        debugLog(3, "2P System\n");
    }
    else
    {
        debugLog(3, "1P System\n");
    }
    return 0;
}

namespace
{

// Lets the script player drive a JtagHw without knowing it. It holds only a reference, so the
// JtagHw must outlive it.
class JtagCoolReset : public CoolResetTarget
{
  public:
    explicit JtagCoolReset(JtagHw& jtag) : jtag_(jtag) {}

    void tapReset() override
    {
        // The qualifier is needed: inside this class the plain name means the method, not the
        // state constant.
        jtag_.tapStateSet(bmc::tapReset);
    }
    void sleepMs(int milliseconds) override
    {
        common::time::sleepFor(std::chrono::milliseconds(milliseconds));
    }
    void shift(int direction, uint8_t* in, uint8_t* out, uint32_t bits) override
    {
        // No extra clocks are asked for around a scripted shift, and its result is dropped, so
        // playback carries on after a failed one.
        jtag_.shift(direction, in, out, bits, 0, 0, tapIdle);
    }

  private:
    JtagHw& jtag_;
};

} // namespace

// Resets the TAP so that the script starts from a known state. A script that cannot be opened ends
// the whole process with status 1.
void JtagHw::runCoolReset()
{
    tapStateSet(tapReset);
    const char* path = is2PSystem ? "/etc/zalvo-pelko/2P/coolreset.txt"
                                  : "/etc/zalvo-pelko/1P/coolreset.txt";
    debugLog(3, is2PSystem ? "2P System\n" : "1P System\n");
    std::FILE* script = std::fopen(path, "re");
    if (script == nullptr)
    {
        debugLog(0, "Error getting file path for pelko coolreset file\n");
        std::exit(1);
    }
    playCoolReset(script);
    std::fclose(script);
}

// The caller keeps ownership of script and closes it. The qualified call reaches the free
// function, which this method's own name would otherwise hide.
void JtagHw::playCoolReset(std::FILE* script)
{
    JtagCoolReset target(*this);
    bmc::playCoolReset(script, target);
}

} // namespace bmc
