/*
 * Watches power good while the board runs and turns a loss into log entries, a fault flag and two
 * FPGA status properties. PowerMonitor repeats PowerMonitorCycle, which walks tables of registers
 * through CheckPowerGood and stops at the first entry that does not pass. The result travels
 * through PowerContext: checkFailed stores the event number of the lost rail, and
 * PWRMON_errorHandle reads it straight afterwards to choose the reaction, so that order must stay.
 * A register that cannot be read is kept apart from a real loss where the retried read is used.
 */
#include "power/power_monitor.hpp"

#include "bootwright.hpp"
#include "dbus/dbus_service.hpp"
#include "platform/events.hpp"
#include "platform/utils.hpp"
#include "power/power_log.hpp"
#include "power/rails.hpp"
#include "power/sgpio_status.hpp"
#include "time.hpp"

#include <chrono>

using namespace std::chrono_literals;
using phosphor::logging::level;

PowerGoodCheckList FpgaRailsPowerGood()
{
    // A row holds event number, power good mask, register, device address and bus. The first one
    // says that bit 7 of register 0x01 at address 0x25 on bus 4 belongs to event 1, which
    // GetRailName knows as VCCINT_FPGA.
    return {{1, 0x80, 0x01, 0x25, 4},
            {2, 0x40, 0x03, 0x25, 4},
            {3, 0x80, 0x03, 0x25, 4},
            {4, 0x01, 0x04, 0x25, 4},
            {5, 0x08, 0x04, 0x25, 4}};
}

PowerGoodCheckList RetimerNewRailsPowerGood()
{
    // Events 10 and 11 appear in RetimerRailsPowerGood too, but with other bits: event 10 is bit 0
    // of register 0x02 here and bit 3 of register 0x03 there.
    return {{10, 0x01, 0x02, 0x25, 4}, {11, 0x04, 0x04, 0x25, 4}};
}

PowerGoodCheckList RetimerRailsPowerGood()
{
    return {{6, 0x04, 0x03, 0x25, 4},  {7, 0x02, 0x03, 0x25, 4},
            {8, 0x80, 0x04, 0x25, 4},  {9, 0x40, 0x04, 0x25, 4},
            {10, 0x08, 0x03, 0x25, 4}, {11, 0x01, 0x03, 0x25, 4}};
}

PowerGoodCheckList OamRailsPowerGood()
{
    return {{12, 0x20, 0x04, 0x25, 4}, {13, 0x10, 0x04, 0x25, 4}};
}

PowerGoodCheckList HotswapModulePowerGood()
{
    // checkEntry sends these two rows to their own checks by event number. The module row's mask
    // is not used, because checkModules masks with the OAMs present instead.
    return {{hotswapRailEvent, 0x0F, 0x04, 0x27, 14},
            {moduleRailEvent, 0xFF, 0x61, 0x56, 3}};
}

namespace
{

// Lives for one table entry. The status is a reference shared by the whole list, while lastReading
// starts at 0 for each entry and ends up in the I2C event.
struct Check
{
    PowerContext& context;
    const PowerGoodCheckEntry& entry;
    int& status;
    uint8_t lastReading = 0;
};

// Reads the entry's register with the retried access; a failure is logged
// as a fault of the monitoring.
bool readRegister(Check& c, uint8_t& value)
{
    const PowerGoodCheckEntry& e = c.entry;
    if (WriteReadWithRetry(&c.status, 3, static_cast<int>(e.bus), e.address,
                           e.powerGoodRegister, 0, nullptr, 1, &value, true,
                           "Power Monitor: Fail to read power good register"))
    {
        return true;
    }
    POWER_CONSOLE(ERR) << "PowerMonitor cannot read bus " << e.bus
                       << " address 0x" << hex2(e.address) << " register 0x"
                       << hex2(e.powerGoodRegister)
                       << "; power good not checked";
    return false;
}

// The OAMs that reported module power good when base power came on and no
// longer do.
PowerGoodOutcome checkModules(Check& c)
{
    uint8_t raw = 0;
    if (!readRegister(c, raw))
    {
        return PowerGoodOutcome::unreadable;
    }
    const uint8_t present = c.context.oamPresentMask;
    const uint8_t reading = raw & present;
    c.lastReading = reading;
    // Absent modules and modules that had no power good at base power-on do not count as lost.
    // With present 0xFF, modulePowerGood 0x0F and a reading of 0x0E the result is 0x01, so only
    // OAM 0 is reported.
    const auto lost =
        static_cast<uint8_t>(present & c.context.modulePowerGood & ~reading);
    if (lost == 0)
    {
        return PowerGoodOutcome::passed;
    }
    for (int n = 0; n < oamCount; ++n)
    {
        if (lost & (1U << n))
        {
            const std::string oam = std::to_string(n);
            POWER_PERSISTENT(
                CRIT, "ResourceEvent.1.2.1.ResourceStatusChangedCriticalOEM",
                "OAM_" + oam + " module power good,Critical")
                << "OAM " << oam << " cannot recieve the power good signal";
        }
    }
    return PowerGoodOutcome::lost;
}

// The hot-swap power good, polled like a rail's for about 2 s; only a
// reading shows a loss.
PowerGoodOutcome checkHotswaps(Check& c)
{
    const auto start = common::time::steadyNow();
    bool recorded = false;
    for (;;)
    {
        uint8_t raw = 0;
        if (!readRegister(c, raw))
        {
            return PowerGoodOutcome::unreadable;
        }
        // Stays armed until an entry is really written, so good readings do not use it up and one
        // wait writes at most one entry.
        if (!recorded && c.context.standbyOn && c.context.baseOn)
        {
            recorded = RecordBoardLevelReading(c.entry.bus, c.entry.address,
                                               c.entry.powerGoodRegister, raw);
        }
        c.lastReading = raw & c.entry.powerGoodMask;
        if (c.lastReading != 0)
        {
            return PowerGoodOutcome::passed;
        }
        // Tested after the reading, so even a slow bus gets one reading judged before the time
        // runs out.
        if (common::time::steadyNow() - start > 2000ms)
        {
            return PowerGoodOutcome::lost;
        }
        common::time::sleepFor(10ms);
    }
}

// WaitPowerGood returns false for a failed read as well as for a timeout, so ordinary rails report
// both as lost; checkFailed then looks at the status to tell them apart.
PowerGoodOutcome checkEntry(Check& c)
{
    const PowerGoodCheckEntry& e = c.entry;
    if (e.eventNumber == moduleRailEvent)
    {
        return checkModules(c);
    }
    if (e.eventNumber == hotswapRailEvent)
    {
        return checkHotswaps(c);
    }
    return WaitPowerGood(c.context, c.status, e.bus, e.address,
                         e.powerGoodRegister, e.powerGoodMask, true,
                         c.lastReading)
               ? PowerGoodOutcome::passed
               : PowerGoodOutcome::lost;
}

void checkFailed(Check& c)
{
    const PowerGoodCheckEntry& e = c.entry;
    // Has to be set before the caller reaches PWRMON_errorHandle, which takes its whole decision
    // from this number.
    c.context.lastPowerFaultEvent = e.eventNumber;
    std::string name;
    LookUpRailName(e.eventNumber, name);
    POWER_CONSOLE(ERR) << "PWRMON_PwrGd_Chk " << name << " power good fail";
    if (c.status != i2cOk)
    {
        AddI2CEvent(static_cast<unsigned>(c.status), level::CRIT,
                    "Power Sequence: " + name + " power good fail.", true,
                    static_cast<uint8_t>(e.bus), e.address, e.powerGoodRegister,
                    0, nullptr, 1, &c.lastReading);
    }
}

} // namespace

PowerGoodOutcome CheckPowerGood(PowerContext& context,
                                const PowerGoodCheckList& list)
{
    int status = i2cOk;
    for (const PowerGoodCheckEntry& entry : list)
    {
        // Looked at before every entry, so a suspension takes effect in the middle of a list. The
        // loss returned here has no new event number, and PWRMON_errorHandle ignores it while the
        // suspension lasts.
        if (context.monitorSuspended)
        {
            return PowerGoodOutcome::lost;
        }
        Check c{context, entry, status};
        const PowerGoodOutcome outcome = checkEntry(c);
        if (outcome == PowerGoodOutcome::lost)
        {
            checkFailed(c);
        }
        if (outcome != PowerGoodOutcome::passed)
        {
            return outcome;
        }
        // The pause follows every passed entry, the last one included. The 17 entries of a full
        // cycle therefore take at least 17 s.
        common::time::sleepFor(1s);
    }
    return PowerGoodOutcome::passed;
}

// Folds lost and unreadable into false; callers that must tell them apart use CheckPowerGood.
bool PWRMON_PwrGd_Chk(PowerContext& context, const PowerGoodCheckList& list)
{
    return CheckPowerGood(context, list) == PowerGoodOutcome::passed;
}

void PWRMON_errorHandle(PowerContext& context)
{
    POWER_CONSOLE(INFO) << "PWRMON_errorHandle started.";
    if (context.monitorSuspended)
    {
        return;
    }
    const uint32_t event = context.lastPowerFaultEvent;
    std::string name;
    LookUpRailName(event, name);
    if (event >= 1 && event <= 5)
    {
        LogPowerStatusCritical(true, name);
    }
    else if (event >= 6 && event <= 11)
    {
        POWER_CONSOLE(ERR) << "PowerMonitor " << name << " fail.";
    }
    else if (event == 12 || event == 13 || event == hotswapRailEvent ||
             event == moduleRailEvent)
    {
        POWER_CONSOLE(ERR) << "PowerMonitor " << name << " fail.";
        LogPowerStatusCritical(false, name);
        // Rails 12 and 13 are logged as critical but leave the flag alone; hot-swap and module
        // losses set it, and PowerMonitor then slows down.
        if (event >= hotswapRailEvent)
        {
            context.modulePowerFault = true;
        }
    }
    else
    {
        context.modulePowerFault = false;
    }
}

namespace
{

// The first list that found a loss goes to the error handling; a register
// that could not be read ends the cycle without it.
bool railsGood(PowerContext& context,
               std::initializer_list<PowerGoodCheckList> lists)
{
    for (const PowerGoodCheckList& list : lists)
    {
        const PowerGoodOutcome outcome = CheckPowerGood(context, list);
        if (outcome == PowerGoodOutcome::lost)
        {
            PWRMON_errorHandle(context);
        }
        if (outcome != PowerGoodOutcome::passed)
        {
            return false;
        }
    }
    return true;
}

} // namespace

void PowerMonitorCycle(PowerContext& context)
{
    if (!context.standbyOn || !context.baseOn || context.monitorSuspended)
    {
        return;
    }
    if (!railsGood(context, {FpgaRailsPowerGood()}))
    {
        return;
    }
    // Goes round railsGood, so a loss here ends the cycle with console output and the stored event
    // number but without PWRMON_errorHandle.
    if (!PWRMON_PwrGd_Chk(context, RetimerNewRailsPowerGood()))
    {
        POWER_CONSOLE(INFO) << "PowerMonitor k517 rt rail failed.";
        return;
    }
    if (!railsGood(context, {RetimerRailsPowerGood(), OamRailsPowerGood(),
                             HotswapModulePowerGood()}))
    {
        return;
    }
    // Reached only when all lists passed; after a power fault both properties keep their previous
    // values.
    const bool ubbClean = CheckUBBFPGASgpioFault();
    context.ubbFpgaStatus = ubbClean;
    set_property("UBBFPGAStatus", context.ubbFpgaStatus);
    const int smc = CheckSMCFPGASgpioFault();
    // A fault whose clearing failed is still there: never "True" then.
    context.smcFpgaStatus = ubbClean ? smc == 0 : (smc == 0 || smc == 1);
    set_property("SMCFPGAStatus", context.smcFpgaStatus);
}

// Never returns, so it occupies the thread that calls it.
void PowerMonitor(PowerContext& context)
{
    POWER_CONSOLE(INFO) << "PowerMonitor started.";
    for (;;)
    {
        // Sampled before the sleep: a flag that changes during a 60 s wait affects the pace only
        // from the next round on.
        const bool quiet =
            !context.modulePowerFault && !context.monitorSuspended;
        common::time::sleepFor(quiet ? std::chrono::seconds(1) : 60s);
        PowerMonitorCycle(context);
    }
}
