// The power steps around a VR update: OAM rails, the OAM I2C mux, host
// power good off and the hot-swap controllers on, and back off afterwards.

#include "platform/events.hpp"
#include "platform/utils.hpp"
#include "power/power_base.hpp"
#include "power/power_log.hpp"
#include "power/rails.hpp"
#include "time.hpp"

#include <chrono>

using namespace std::chrono_literals;
using phosphor::logging::level;

namespace
{

// Fixes the number of attempts at three and swaps the last two results, since the callee takes
// readBack before value. With set false the mask names the bits to keep, not the ones to clear.
bool update(int& status, unsigned bus, unsigned address, uint8_t reg,
            uint8_t mask, bool set, bool verify, const char* text,
            uint8_t& value, uint8_t& readBack)
{
    return UpdateRegisterBitsWithRetry(
        status, 3, bus, static_cast<uint16_t>(address), reg, mask, readBack,
        value, set, verify, text);
}

// Sets bit 0 of register 0x09, gives the controllers a second and then waits for their power good.
// Both failures store the hot-swap event in the context.
bool hotswapsForRailFlash(PowerContext& context, int& status)
{
    uint8_t value = 0;
    uint8_t readBack = 0;
    // The write is not read back; the power good wait below is what shows whether the controllers
    // came on.
    if (!update(status, smcFpgaBus, smcFpgaAddress, 0x09, 0x01, true, false,
                "VR - Power Sequence Base Power On: enable Hotswap controller",
                value, readBack))
    {
        POWER_UNEXPECTED() << "VR - Power Sequence: [Base power-on] Fail to "
                              "enable Hotswap controller.";
        context.lastPowerFaultEvent = hotswapRailEvent;
        return false;
    }
    POWER_CONSOLE(INFO) << "VR - Hotswap controller enabled";
    common::time::sleepFor(1s);
    uint8_t last = 0;
    // Waits up to about 2 s for a nonzero value in the low four bits of register 0x04.
    if (!WaitPowerGood(context, status, ioExpanderBus, moduleIdExpander, 0x04,
                       0x0F, true, last))
    {
        POWER_UNEXPECTED() << "VR - Power Sequence: [Base power-on] Fail to "
                              "receive Hotswap controller Power good.";
        // A plain timeout leaves the status at i2cOk and gets no I2C event; only a failed bus
        // access does.
        if (status != i2cOk)
        {
            AddI2CEvent(static_cast<unsigned>(status), level::CRIT,
                        "VR - Power Sequence Base Power On: Fail to receive "
                        "Hotswap controller Power good.",
                        false, ioExpanderBus, moduleIdExpander, 0x04, 0,
                        nullptr, 1, &last);
        }
        context.lastPowerFaultEvent = hotswapRailEvent;
        return false;
    }
    return true;
}

} // namespace

// Returns 1 when every step worked and 0 at the first that did not. Steps already done are not
// undone on failure, so a caller that gets 0 may find the OAM rails on and the mux released.
int PowerOnForRailFlash(PowerContext& context)
{
    int status = i2cOk;
    // On a missing power good SwitchRails has already stored the failing rail's event number, so
    // none is set here.
    if (!SwitchRails(context, status, OamRailsOn(), smcFpgaAddress,
                     oamRailControl, smcFpgaBus, true))
    {
        POWER_UNEXPECTED() << "VR - Power Sequence: [Standby power-on] oam "
                              "rail fail.";
        return 0;
    }
    POWER_CONSOLE(INFO) << "VR - oam rail is on";
    uint8_t value = 0;
    uint8_t readBack = 0;
    if (!update(status, ubbFpgaBus, ubbFpgaAddress, 0x10, 0x02, true, true,
                "VR - Power Sequence Standby Power On: OAM I2C mux reset",
                value, readBack))
    {
        POWER_UNEXPECTED() << "VR - Power Sequence: [Standby power-on] OAM "
                              "I2C mux reset.";
        return 0;
    }
    POWER_CONSOLE(INFO) << "VR - OAM I2C mux reset released";
    // Clearing with mask 0x00 keeps no bit, so the whole register becomes 0 whatever it held. The
    // value logged below is this written byte, not one read back.
    if (!update(status, ubbFpgaBus, ubbFpgaAddress, 0x60, 0x00, false, false,
                "VR - Power Sequence Base Power Off: Host power good is "
                "disabled",
                value, readBack))
    {
        POWER_UNEXPECTED() << "VR - Power Sequence: Fail to set OAM host Power "
                              "good Low.";
        context.lastPowerFaultEvent = moduleRailEvent;
        return 0;
    }
    POWER_CONSOLE(INFO) << "Register 0x60 value is 0x" << hex2(value);
    POWER_CONSOLE(INFO) << "VR - Host Powergood is disabled";
    // Must come before the hot-swap step, which reads its power good through an I/O expander.
    // Setting bit 1 releases the reset.
    if (!update(status, smcFpgaBus, smcFpgaAddress, 0x0A, 0x02, true, true,
                "VR - Power Sequence Standby Power On: IO expander reset",
                value, readBack))
    {
        POWER_UNEXPECTED() << "VR - Power Sequence: [Standby power-on] IO "
                              "expander reset";
        return 0;
    }
    POWER_CONSOLE(INFO) << "IO expander reset released";
    if (!hotswapsForRailFlash(context, status))
    {
        return 0;
    }
    POWER_CONSOLE(INFO) << "VR - Hotswap controller Power good Received";
    // A fixed settling time after power good; the function blocks its caller for these 10 s.
    common::time::sleepFor(10s);
    return 1;
}

// Undoes the last two steps of PowerOnForRailFlash in reverse order, expander reset first and
// hot-swap enable second. It returns 1 on success and 0 on failure, and leaves the OAM rails as
// they are.
int DisableUBBHotswapsForVR(PowerContext& /*context*/)
{
    constexpr const char* text = "VR - Power Sequence: UBB hotswaps disabled";
    int status = i2cOk;
    uint8_t value = 0;
    uint8_t readBack = 0;
    // The mask 0xFD keeps everything but bit 1: a register holding 0x03 becomes 0x01. The 0xFE
    // below drops bit 0 in the same way.
    if (!update(status, smcFpgaBus, smcFpgaAddress, 0x0A, 0xFD, false, true,
                text, value, readBack))
    {
        POWER_UNEXPECTED() << "VR - Power Sequence:  UBB hotswaps disabled.";
        return 0;
    }
    POWER_CONSOLE(INFO) << "IO expander reset";
    // Not attempted when the step above failed, so the controllers then stay enabled.
    if (!update(status, smcFpgaBus, smcFpgaAddress, 0x09, 0xFE, false, true,
                text, value, readBack))
    {
        POWER_UNEXPECTED() << "VR - Power Sequence:  UBB hotswaps disabled.";
        return 0;
    }
    POWER_CONSOLE(INFO) << "UBB hotswaps disabled";
    return 1;
}
