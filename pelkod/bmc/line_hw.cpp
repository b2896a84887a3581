/*
 * Answers the header, debug-request and relay interfaces with a mix of GPIO access, remembered
 * settings and fixed values. The outputs are active low, so asserting or closing writes 0 and
 * releasing writes 1, all through setGPIOValue. Getters for these outputs return the remembered
 * state and do not read the line back; power good is the one input sampled on each call.
 * Constructing a TulkaHw also runs the IDCODE probe, whose result later selects the cool-reset
 * script.
 */
#include "bmc/line_hw.hpp"

#include "bmc/board_access.hpp"
#include "bmc/jtag_hw.hpp"
#include "common/time.hpp"
#include "debug_log.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace bmc
{

using pelko::debugLog;

namespace
{

constexpr const char* dbreqLine = "TULKA_DBREQ_L";
constexpr const char* powerOkLine = "MON_POST_COMPLETE";
constexpr const char* trstLine = "JTAG_TRST_N";
// The relay index picks the entry, so the order is part of the interface; validRelay's bound of 4
// must change along with the length.
constexpr const char* relayLines[] = {"ASSERT_PWR_BTN_L", "ASSERT_RST_BTN_L",
                                      "ASSERT_WARM_RST_BTN_L",
                                      "ASSERT_SOC_RST_BTN_L"};

bool validRelay(int index)
{
    return index >= 0 && index < 4;
}

} // namespace

int HeaderHw::connectedGet(bool& connected, const char*& name)
{
    connected = true;
    name = "TULKA+";
    return 0;
}

// Reports true throughout, since enabledSet accepts a request without changing the member.
int HeaderHw::enabledGet(bool& enabled)
{
    enabled = enabled_;
    return 0;
}

int HeaderHw::conflictGet(bool& conflicted)
{
    conflicted = false;
    return 0;
}

int HeaderHw::changedGet(bool& changed)
{
    changed = false;
    return 0;
}

int HeaderHw::changedClear()
{
    return 0;
}

int HeaderHw::enabledSet(bool)
{
    return 0;
}

// Asserting drives the line to 0. The remembered state follows only after the line was really
// driven, so after an error trstGet still gives the previous one.
int HeaderHw::trstSet(bool asserted)
{
    debugLog(3, " trstSet.reset = %d ", asserted ? 1 : 0);
    if (setGPIOValue(trstLine, asserted ? 0 : 1) != 1)
    {
        debugLog(1, "HeaderHw::trstSet failed, TRST reset = %d",
                 asserted ? 1 : 0);
        return 1011;
    }
    trstAsserted_ = asserted;
    return 0;
}

int HeaderHw::trstGet(bool& asserted)
{
    asserted = trstAsserted_;
    return 0;
}

// DBREQ is released before the probe scans the chain. Neither result is checked, so the object is
// usable even if the line or the device fails.
TulkaHw::TulkaHw(int fd) : fd_(fd)
{
    setGPIOValue(dbreqLine, 1);
    JTAG_get_idcode(fd, 1);
}

int TulkaHw::dbreqGet(bool& asserted)
{
    asserted = dbreqAsserted_;
    debugLog(3, "DBREQ_L  %s", asserted ? "asserted" : "de-asserted");
    return 0;
}

// The remembered state moves only when the line was driven; if that fails, dbreqGet and the log
// line below keep showing the old state.
int TulkaHw::dbreqSet(bool asserted)
{
    if (setGPIOValue(dbreqLine, asserted ? 0 : 1) == 1)
    {
        dbreqAsserted_ = asserted;
    }
    debugLog(3, "DBREQ_L  %s", dbreqAsserted_ ? "asserted" : "deasserted");
    return 0;
}

int TulkaHw::dbrdyGet(uint8_t& bits)
{
    bits = 0x01;
    return 0;
}

// Derived from the stored clock count: the initial 24750 clocks at 25 per microsecond give 990.
int TulkaHw::dbreqPulseWidthGet(int& microseconds)
{
    microseconds = pulseClocks_ / clocksPerUs_;
    debugLog(3, "calculated DBREQ pulse is %u usec",
             static_cast<unsigned>(microseconds));
    return 0;
}

int TulkaHw::dbrdyMaskSet(uint8_t bits)
{
    dbrdyMask_ = bits;
    return 0;
}

int TulkaHw::dbrdyMaskGet(uint8_t& bits)
{
    bits = dbrdyMask_;
    return 0;
}

int TulkaHw::dbrdySnapshotGet(uint8_t& bits)
{
    bits = 0x01;
    return 0;
}

int TulkaHw::dbrdySnapshotClear()
{
    return 0;
}

int TulkaHw::dbreqOnDbrdySet(bool enabled)
{
    onDbrdy_ = enabled;
    return 0;
}

int TulkaHw::dbreqOnDbrdyGet(bool& enabled)
{
    enabled = onDbrdy_;
    return 0;
}

int TulkaHw::dbreqOnResetSet(bool enabled)
{
    onReset_ = enabled;
    return 0;
}

int TulkaHw::dbreqOnResetGet(bool& enabled)
{
    enabled = onReset_;
    return 0;
}

// Disabling keeps the last source, inversion and event, so dbreqOnTriggerGet still returns them;
// before the first enable it returns the defaults 2, false and 3.
int TulkaHw::dbreqOnTriggerSet(bool enable, int source, bool sourceInvert,
                               int event)
{
    onTrigger_ = enable;
    if (enable)
    {
        triggerSource_ = source;
        triggerInvert_ = sourceInvert;
        triggerEvent_ = event;
    }
    return 0;
}

int TulkaHw::dbreqOnTriggerGet(bool& enable, int& source, bool& sourceInvert,
                               int& event)
{
    enable = onTrigger_;
    source = triggerSource_;
    sourceInvert = triggerInvert_;
    event = triggerEvent_;
    return 0;
}

int TulkaHw::dbreqPulseWidthSet(int& microseconds)
{
    // A width whose clock count an int cannot hold gets the nearest count
    // it can (the request comes from the network).
    const int64_t clocks = static_cast<int64_t>(microseconds) * clocksPerUs_;
    // 100000000 microseconds make 2500000000 clocks, stored as 2147483647 and read back as
    // 85899345 microseconds. The multiplication has to be done in 64 bits, or it would overflow
    // before the clamp could act.
    pulseClocks_ = static_cast<int>(
        std::clamp<int64_t>(clocks, std::numeric_limits<int>::min(),
                            std::numeric_limits<int>::max()));
    debugLog(3, "calculated DBREQ pulse is %u clocks",
             static_cast<unsigned>(pulseClocks_));
    return 0;
}

int TulkaHw::dbreqSourceSnapshotGet(int& source)
{
    source = 1;
    return 0;
}

int TulkaHw::dbreqSourceSnapshotClear()
{
    return 0;
}

// An unreadable line gives -1 and so counts as power not good.
int TulkaHw::pwrokGet(bool& ok)
{
    ok = getGPIOValue(powerOkLine) >= 1;
    return 0;
}

int TulkaHw::resetGet(bool& inReset)
{
    inReset = false;
    return 0;
}

// An index outside 0 to 3 still yields a working object: it drives no line, but set and get keep
// track of the state.
RelayHw::RelayHw(int fd, int index) : fd_(fd), index_(index)
{
    if (!validRelay(index_))
    {
        debugLog(2, "bmc::RelayHw::RelayHw, Relay Unsupported.\n");
        return;
    }
    setGPIOValue(relayLines[index_], 1);
}

int RelayHw::set(bool closed)
{
    debugLog(0, "bmc::RelayHw::set, state = %d.\n", closed ? 1 : 0);
    // Recorded before the index check, so get returns the last request even for an unsupported
    // relay.
    closed_ = closed;
    if (!validRelay(index_))
    {
        debugLog(2, "bmc::RelayHw::set, Feature not implemented.\n");
        return 0;
    }
    setGPIOValue(relayLines[index_], closed ? 0 : 1);
    return 0;
}

int RelayHw::get(bool& closed)
{
    closed = closed_;
    return 0;
}

// Flips the relay to the opposite of its current state and back: an open relay pulsed for 200 ms
// has its line at 0 for that time, then at 1 again. The calling thread sleeps throughout.
int RelayHw::pulse(uint32_t& milliseconds)
{
    // Checked before anything moves, so a refused pulse leaves the relay alone; 60000 is accepted,
    // 60001 returns 2000.
    if (milliseconds > maxPulseMs)
    {
        debugLog(2, "Relay pulse of %u ms is beyond %u ms: not toggled",
                 milliseconds, maxPulseMs);
        return 2000;
    }
    const bool before = closed_;
    if (set(!before) != 0)
    {
        debugLog(2, "Could not change value to toggle relay");
        return 2000;
    }
    common::time::sleepFor(std::chrono::milliseconds(milliseconds));
    if (set(before) != 0)
    {
        debugLog(2, "Could not reset value to toggle relay");
    }
    return 0;
}

} // namespace bmc
