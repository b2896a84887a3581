/*
 * Switches voltage rails through FPGA registers over I2C and waits for their power good, using
 * tables that give each rail's bits and the switching order. SwitchRails takes a table row by row;
 * each attempt changes the control bits with UpdateRegisterBits and then polls with WaitPowerGood.
 * The caller's status carries the bus result through all layers, so a failure with i2cOk means a
 * timeout and not a bus error. The event number in a row links it to its name and to the fault
 * stored in PowerContext.
 */
#include "power/rails.hpp"

#include "bootwright.hpp"
#include "platform/events.hpp"
#include "platform/utils.hpp"
#include "power/power_log.hpp"
#include "time.hpp"

#include <array>
#include <chrono>

using namespace std::chrono_literals;
using phosphor::logging::level;

// A row holds event number, power good mask, power good register and control mask. Row order is
// switching order, because SwitchRails finishes one rail before it starts the next.
RailList FpgaRailsOn()
{
    return {{1, 0x80, 0x01, 0x01},
            {2, 0x40, 0x03, 0x10},
            {3, 0x80, 0x03, 0x08},
            {4, 0x01, 0x04, 0x04},
            {5, 0x08, 0x04, 0x02}};
}

// The on list backwards, with inverted control masks, because switching off ANDs the mask into the
// register: rail 5 is set with 0x02 and cleared with 0xFD. Use it only with switchOn false; ORing
// 0xFD would set seven bits.
RailList FpgaRailsOff()
{
    return {{5, 0x08, 0x04, 0xFD},
            {4, 0x01, 0x04, 0xFB},
            {3, 0x80, 0x03, 0xF7},
            {2, 0x40, 0x03, 0xEF},
            {1, 0x80, 0x01, 0xFE}};
}

RailList RetimerRailsOn()
{
    return {{6, 0x04, 0x03, 0x40},  {7, 0x02, 0x03, 0x20},
            {8, 0x80, 0x04, 0x08},  {9, 0x40, 0x04, 0x04},
            {10, 0x08, 0x03, 0x80}, {11, 0x01, 0x03, 0x10}};
}

// Must stay the mirror of RetimerRailsOn: a rail added there needs a row here with the complement
// of its control mask, such as 0x40 and 0xBF for rail 6.
RailList RetimerRailsOff()
{
    return {{11, 0x01, 0x03, 0xEF}, {10, 0x08, 0x03, 0x7F},
            {9, 0x40, 0x04, 0xFB},  {8, 0x80, 0x04, 0xF7},
            {7, 0x02, 0x03, 0xDF},  {6, 0x04, 0x03, 0xBF}};
}

// Reuses event numbers 10 and 11, and so their names, with other power good and control bits than
// RetimerRailsOn.
RailList RetimerNewRailsOn()
{
    return {{10, 0x01, 0x02, 0x20}, {11, 0x04, 0x04, 0x10}};
}

RailList RetimerNewRailsOff()
{
    return {{11, 0x04, 0x04, 0xEF}, {10, 0x01, 0x02, 0xDF}};
}

// The control masks 0x04 and 0x02 also occur in FpgaRailsOn for rails 4 and 5. A row does not name
// its control register, so the caller must pass the one that fits the list.
RailList OamRailsOn()
{
    return {{12, 0x20, 0x04, 0x04}, {13, 0x10, 0x04, 0x02}};
}

RailList OamRailsOff()
{
    return {{13, 0x10, 0x04, 0xFD}, {12, 0x20, 0x04, 0xFB}};
}

namespace
{

std::string channelText(unsigned bus, unsigned address, uint8_t reg)
{
    return std::to_string(bus) + " Slave address 0x" + hex4(address) +
           " Register 0x" + hex2(reg);
}

// Every bit of the rail catalogue that reports power good in the register.
constexpr uint8_t smcAllGood03 = 0xCF;
// The OR of the register 0x04 masks in the tables: 0x01, 0x08, 0x80, 0x40, 0x04, 0x20 and 0x10
// give 0xFD. A rail added to this register needs its bit here too.
constexpr uint8_t smcAllGood04 = 0xFD;

std::string criticalValue(uint8_t raw)
{
    return " power good,Critical Value " + ToUpperHexString(raw);
}

// The board-level reading check; true when it wrote an entry.
bool checkBoardLevel(unsigned bus, unsigned address, uint8_t reg, uint8_t raw)
{
    std::string text;
    std::string args;
    if (bus == ioExpanderBus && address == moduleIdExpander && reg == 0x04)
    {
        // The upper four bits are ignored: 0x3F counts as good, while 0x37 lacks bit 3 and is
        // logged.
        if ((raw & 0x0F) == 0x0F)
        {
            return false;
        }
        text = "Hotswap power good status from I/O expanders - Unexpected "
               "reading value (Not equal 0x0f). I2C bus 14; Slave address "
               "0x27; Register offset 0x04; ";
        args = "HSC" + criticalValue(raw);
    }
    else if (bus == smcFpgaBus && address == smcFpgaAddress &&
             (reg == 0x03 || reg == 0x04))
    {
        // Compared through the rails' bits only: the register's other bits
        // are not wired to a rail.
        const uint8_t good = reg == 0x03 ? smcAllGood03 : smcAllGood04;
        // For register 0x03 a reading of 0xEF passes, since all bits of 0xCF are set, but 0xC7
        // lacks 0x08 and is logged.
        if ((raw & good) == good)
        {
            return false;
        }
        text = std::string("UBB VR power good status from I/O expanders - "
                           "Unexpected reading value (Not equal ") +
               (reg == 0x03 ? "0xcf" : "0xf9") +
               "). I2C bus 4; Slave address 0x25; Register offset 0x" +
               hex2(reg) + "; ";
        args = "UBB" + criticalValue(raw);
    }
    else
    {
        return false;
    }
    char value[8];
    std::snprintf(value, sizeof value, "%x", raw);
    POWER_PERSISTENT(
        CRIT, "ResourceEvent.1.2.1.ResourceStatusChangedCriticalOEM", args)
        << text << "Reading value: 0x" << value;
    return true;
}

bool readOneByte(int& status, unsigned bus, unsigned address, uint8_t reg,
                 uint8_t& value)
{
    return BusSmbusReadBlock(&status, static_cast<int>(bus),
                             static_cast<int>(address), reg, &value, 1);
}

// Bundles what stays the same over the attempts at one rail. It holds references, so it must not
// outlive the SwitchRails call, and status can be written even through a const RailAttempt.
struct RailAttempt
{
    PowerContext& context;
    int& status;
    const RailControlEntry& rail;
    unsigned address;
    uint8_t controlRegister;
    unsigned bus;
    bool switchOn;
};

// The attempt number ends the text and picks the level: attempts 1 and 2 are warnings, the third
// is critical.
void railEvent(const RailAttempt& a, int attempt, const std::string& text,
               uint8_t reg, uint8_t written, uint8_t read)
{
    AddI2CEvent(static_cast<unsigned>(a.status),
                attempt >= 3 ? level::CRIT : level::WARNING,
                text + std::to_string(attempt), false,
                static_cast<uint8_t>(a.bus), static_cast<uint16_t>(a.address),
                reg, 1, &written, 1, &read);
}

// retry asks SwitchRails for another attempt at the same rail; failed makes it give up the whole
// list.
enum class Outcome
{
    done,
    retry,
    failed,
};

// One attempt at switching a rail and waiting for its power good.
Outcome switchRailOnce(const RailAttempt& a, int attempt)
{
    uint8_t value = 0;
    uint8_t readBack = 0;
    std::string name;
    // Uses the variant without retries, since the repeated attempts come from SwitchRails. The
    // name is looked up on the failure paths only.
    if (!UpdateRegisterBits(a.status, a.bus, a.address, a.controlRegister,
                            a.rail.controlMask, readBack, value, a.switchOn,
                            true))
    {
        LookUpRailName(a.rail.eventNumber, name);
        const std::string text =
            "Power Sequence: " + name + " is failed to enable. Retry ";
        if (attempt >= 3)
        {
            POWER_CONSOLE(ERR) << name << "fail after a third";
            if (a.status != i2cOk)
            {
                railEvent(a, attempt, text, a.controlRegister, value, readBack);
            }
            return Outcome::failed;
        }
        POWER_CONSOLE(ERR) << name << " Fail:" << name
                           << " is failed to enable";
        if (a.status != i2cOk)
        {
            POWER_CONSOLE(ERR) << " Fail by i2c error";
            railEvent(a, attempt, text, a.controlRegister, value, readBack);
        }
        POWER_CONSOLE(ERR) << name << " Fail: Retry " << attempt;
        return Outcome::retry;
    }

    POWER_CONSOLE(INFO) << "Addr 0x" << hex4(a.address) << " Bank 0x"
                        << hex2(a.controlRegister) << " Value is 0x"
                        << hex2(readBack);
    // Gives the rail time to react before the first power good reading.
    common::time::sleepFor(100ms);
    uint8_t lastReading = 0;
    if (WaitPowerGood(a.context, a.status, a.bus, a.address,
                      a.rail.powerGoodRegister, a.rail.powerGoodMask,
                      a.switchOn, lastReading))
    {
        return Outcome::done;
    }
    // Stored on every attempt that misses its power good, and not reset here when a later attempt
    // succeeds.
    a.context.lastPowerFaultEvent = a.rail.eventNumber;
    LookUpRailName(a.rail.eventNumber, name);
    // Spent after the last attempt as well. A rail that never reports costs roughly 3 x (0.1 + 2 +
    // 1) s, a little over 9 s, before the list is abandoned.
    common::time::sleepFor(1s);
    const std::string text =
        "Power Sequence: " + name + " cannot get the power good signal. Retry ";
    if (attempt >= 3)
    {
        POWER_CONSOLE(ERR) << name << "fail after a third";
        if (a.status != i2cOk)
        {
            // Nothing was written to the power good register, so the event's written byte carries
            // the mask that was waited for.
            railEvent(a, attempt, text, a.rail.powerGoodRegister,
                      a.rail.powerGoodMask, lastReading);
        }
        return Outcome::failed;
    }
    POWER_CONSOLE(ERR) << name << " Fail: Cannot get the power good signal";
    if (a.status != i2cOk)
    {
        railEvent(a, attempt, text, a.rail.powerGoodRegister,
                  a.rail.powerGoodMask, lastReading);
    }
    POWER_CONSOLE(ERR) << name << " Fail: Retry " << attempt;
    return Outcome::retry;
}

} // namespace

// Lets the monitor use the same check as WaitPowerGood. False covers both a good reading and a
// register the check does not know.
bool RecordBoardLevelReading(unsigned bus, unsigned address, uint8_t reg,
                             uint8_t raw)
{
    return checkBoardLevel(bus, address, reg, raw);
}

// On an unknown number the name keeps what it held, so callers that start with an empty string log
// an empty name.
void LookUpRailName(uint32_t eventNumber, std::string& name)
{
    if (!GetRailName(eventNumber, name))
    {
        POWER_CONSOLE(ERR) << "Fail to get event name";
    }
}

bool GetRailName(uint32_t eventNumber, std::string& name)
{
    // Indexed directly by event number, so the order and the empty places must stay; a new rail
    // also needs the range test below widened.
    static const std::array<const char*, 19> names{
        "",
        "VCCINT_FPGA",
        "VCC_BRAM_FPGA",
        "VCCAUX_FPGA",
        "SYS_1V8_FPGA",
        "UTIL_3V3_FPGA",
        "0V9_AD_RT01",
        "0V9_AD_RT23",
        "0V9_AD_RT45",
        "0V9_AD_RT67",
        "1V8_RT03",
        "1V8_RT47",
        "P3V3_OAM_03",
        "P3V3_OAM_47",
        "",
        "",
        "",
        "Hotswap controller",
        "Module",
    };
    // Counts as success without touching the name, as there is no rail to name.
    if (eventNumber == noFailedRailEvent)
    {
        return true;
    }
    // Keeps the index inside the table and refuses the unnamed numbers 14 to 16.
    if ((eventNumber >= 1 && eventNumber <= 13) ||
        eventNumber == hotswapRailEvent || eventNumber == moduleRailEvent)
    {
        name = names[eventNumber];
        return true;
    }
    POWER_CONSOLE(ERR) << "There is no matched event number";
    return false;
}

// Reads, changes and writes the register, with one try for each transfer. True means that the
// transfers worked; a byte read back is handed to the caller.
bool UpdateRegisterBits(int& status, unsigned bus, unsigned address,
                        uint8_t reg, uint8_t mask, uint8_t& readBack,
                        uint8_t& value, bool set, bool verify)
{
    if (!readOneByte(status, bus, address, reg, value))
    {
        POWER_CONSOLE(ERR) << "Fail to Read Channel "
                           << channelText(bus, address, reg);
        return false;
    }
    // The mask's meaning depends on set. Setting 0x04 in 0x10 gives 0x14; clearing it again takes
    // the mask 0xFB, as 0x14 & 0xFB is 0x10.
    value = set ? (value | mask) : (value & mask);
    if (!BusWriteMemByte(&status, static_cast<int>(bus),
                         static_cast<int>(address), reg, value))
    {
        POWER_CONSOLE(ERR) << "Fail to Write Channel "
                           << channelText(bus, address, reg);
        return false;
    }
    if (!verify)
    {
        // Without verification 0 only means that nothing was read back.
        readBack = 0;
        return true;
    }
    if (!readOneByte(status, bus, address, reg, readBack))
    {
        POWER_CONSOLE(ERR) << "Fail to Read Channel "
                           << channelText(bus, address, reg);
        return false;
    }
    return true;
}

// Same steps as UpdateRegisterBits, but each transfer has its own attempts. A repeated write sends
// the byte computed once and does not read the register again.
bool UpdateRegisterBitsWithRetry(int& status, int attempts, unsigned bus,
                                 uint16_t address, uint8_t reg, uint8_t mask,
                                 uint8_t& readBack, uint8_t& value, bool set,
                                 bool verify, const std::string& failureText)
{
    const int b = static_cast<int>(bus);
    if (!WriteReadWithRetry(&status, attempts, b, address, reg, 0, nullptr, 1,
                            &value, true, failureText))
    {
        POWER_CONSOLE(ERR) << "Fail to Read Channel "
                           << channelText(bus, address, reg);
        return false;
    }
    value = set ? (value | mask) : (value & mask);
    if (!WriteReadWithRetry(&status, attempts, b, address, reg, 1, &value, 0,
                            nullptr, true, failureText))
    {
        POWER_CONSOLE(ERR) << "Fail to Write Channel "
                           << channelText(bus, address, reg);
        return false;
    }
    if (!verify)
    {
        readBack = 0;
        return true;
    }
    if (!WriteReadWithRetry(&status, attempts, b, address, reg, 0, nullptr, 1,
                            &readBack, true, failureText))
    {
        POWER_CONSOLE(ERR) << "Fail to Read Channel "
                           << channelText(bus, address, reg);
        return false;
    }
    return true;
}

// Polls until the masked bits are nonzero, or zero when expected is false. False means a timeout
// or a failed read, which the caller separates by status.
bool WaitPowerGood(PowerContext& context, int& status, unsigned bus,
                   unsigned address, uint8_t reg, uint8_t mask, bool expected,
                   uint8_t& lastReading)
{
    const auto matches = [&] { return (lastReading != 0) == expected; };
    // Starts at the opposite of what is expected, so the loop takes at least one real reading. If
    // the first read fails, the caller gets this start value back.
    lastReading = expected ? 0 : 1;
    const auto start = common::time::steadyNow();
    bool boardLevelRecorded = false;
    while (!matches())
    {
        uint8_t raw = 0;
        if (!readOneByte(status, bus, address, reg, raw))
        {
            POWER_CONSOLE(ERR)
                << "Read i2c bus " << bus << " slave address 0x"
                << hex4(address) << " register 0x" << hex2(reg) << " failed.";
            return false;
        }
        // Board-level entries are written only with standby and base power both on, and at most
        // once per wait, although the loop polls every 10 ms.
        if (!boardLevelRecorded && context.standbyOn && context.baseOn &&
            status == i2cOk)
        {
            boardLevelRecorded = checkBoardLevel(bus, address, reg, raw);
        }
        lastReading = raw & mask;
        if (matches())
        {
            break;
        }
        if (common::time::steadyNow() - start > 2000ms)
        {
            return false;
        }
        common::time::sleepFor(10ms);
    }
    return true;
}

// Stops at the first rail that fails and leaves the rails before it switched; undoing them is up
// to the caller. An empty list counts as failure.
bool SwitchRails(PowerContext& context, int& status, const RailList& rails,
                 unsigned address, uint8_t controlRegister, unsigned bus,
                 bool switchOn)
{
    if (rails.empty())
    {
        return false;
    }
    for (const RailControlEntry& rail : rails)
    {
        const RailAttempt a{context,         status, rail,    address,
                            controlRegister, bus,    switchOn};
        // Has no limit of its own: switchRailOnce returns failed instead of retry from the third
        // attempt on, and that ends the loop.
        for (int attempt = 1;; ++attempt)
        {
            const Outcome outcome = switchRailOnce(a, attempt);
            if (outcome == Outcome::done)
            {
                break;
            }
            if (outcome == Outcome::failed)
            {
                return false;
            }
        }
    }
    return true;
}
