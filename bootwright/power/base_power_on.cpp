// Base power-on: the wait for the host's enable, the found-powered path and
// the full order from the I2C switch to base power good.

#include "dbus/dbus_service.hpp"
#include "platform/events.hpp"
#include "platform/utils.hpp"
#include "power/fru_products.hpp"
#include "power/power_base.hpp"
#include "power/power_log.hpp"
#include "power/power_standby.hpp"
#include "power/rails.hpp"
#include "time.hpp"
#include "vr/vr_inventory.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>

using namespace std::chrono_literals;
using phosphor::logging::level;

namespace
{

constexpr uint8_t hostPlugRegister = 0x04; // bit 1: UBB not in the host
constexpr uint8_t hostUnplugged = 0x02;
constexpr uint32_t hotswapFailed = hotswapRailEvent;
constexpr uint32_t moduleFailed = moduleRailEvent;
constexpr const char* errorInjectionMarker =
    "/var/lib/redfish_error_injection_mode";
constexpr const char* moduleGoodText =
    "Power Sequence Base Power On: Read OAM module Power good";

#define POWERED_ON(args)                                                       \
    POWER_PERSISTENT(INFO, "ResourceEvent.1.2.1.ResourcePoweredOn", args)

// What one call keeps while it runs.
struct Attempt
{
    PowerContext& context;
    int status = i2cOk;
    uint8_t presence = 0; // raw 0x63: 1 = slot empty
    // Complement of presence, so a set bit n means OAM n is fitted. It serves as the mask of
    // modules to power and is what complete() stores as oamPresentMask.
    uint8_t present = 0;
    // Last byte read from 0x61. It stays 0 when no module was powered, and complete() copies it
    // into modulePowerGood.
    uint8_t moduleGood = 0;
};

// Every failure after the wait ends here: the code is stored and the 0 returned tells
// Base_Pwr_on_Sqnc to skip complete(), so baseOn and the present mask keep their earlier values.
int fail(Attempt& a, uint32_t code)
{
    a.context.lastPowerFaultEvent = code;
    return 0;
}

// The caller may use value only after true; after false it waits and reads again.
bool readHostPlug(uint8_t& value)
{
    int status = i2cOk;
    if (BusSmbusReadBlock(&status, smcFpgaBus, smcFpgaAddress, hostPlugRegister,
                          &value, 1))
    {
        return true;
    }
    POWER_CONSOLE(ERR) << "Fail to read Slave address 0x25 Addr 0x04"
                       << "\n";
    return false;
}

// Blocks the calling thread, polling until the enable line reads 1 and the host-plug bit is clear
// in the same pass. Both are sampled afresh each time, so an enable seen while unplugged is not
// remembered.
void waitForHostEnable(PowerContext& context)
{
    // Created once, outside the loop, because the object remembers earlier read failures. A new
    // one per pass would raise the full failure report every two seconds instead of once.
    HostEnableLine line("Power Sequence: [Base power-on] Fail to get the "
                        "value of GPIO - GPIO_BASE_PWR_EN.");
    bool firstNotice = true;
    while (!context.modulePowerFault)
    {
        int value = 0;
        uint8_t plug = 0;
        // The line is read first, and a failure there skips the register read. Either failure
        // means the state is unknown, so the pass is dropped and neither value is used.
        if (!line.read(value) || !readHostPlug(plug))
        {
            common::time::sleepFor(2000ms);
            continue;
        }
        // Only bit 1 of plug counts: 0x01 with value 1 lets the power-on go ahead, while 0x02 or
        // 0x03 keeps waiting however the enable line reads.
        if (value == 1 && !(plug & hostUnplugged))
        {
            // Set before the sequence touches any rail, and cleared again by complete() once the
            // new state has been recorded.
            context.monitorSuspended = true;
            return;
        }
        // The notice appears once per call, not once per pass, since the loop may stay here for as
        // long as the board is out of the host.
        if ((plug & hostUnplugged) && firstNotice)
        {
            POWER_CONSOLE(INFO) << "UBB not Plugged into QZ host"
                                << "\n";
            POWER_CONSOLE(INFO) << "UBB will not power on GPUs"
                                << "\n";
            firstNotice = false;
        }
        common::time::sleepFor(1s);
    }
}

void removeErrorInjectionMarker()
{
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link whose target is gone still counts and is
    // removed. The error_code overloads keep a filesystem error from throwing out of the power-on.
    if (std::filesystem::exists(
            std::filesystem::symlink_status(errorInjectionMarker, ec)))
    {
        POWER_CONSOLE(INFO) << "remove ERROR_INJECTION file";
        std::filesystem::remove(errorInjectionMarker, ec);
    }
    POWER_CONSOLE(INFO) << "OAM error injection will set to "
                        << "disable";
}

// One-byte read from the UBB FPGA: nothing is written and the bus status lands in a.status.
// Callers that ignore the result keep working with the byte they already had.
bool readUbb(Attempt& a, uint8_t reg, uint8_t& value, const char* text)
{
    return WriteReadWithRetry(&a.status, 3, ubbFpgaBus, ubbFpgaAddress, reg, 0,
                              nullptr, 1, &value, true, text);
}

// A presence byte that was not read says nothing about the slots.
bool readPresence(Attempt& a)
{
    // Cleared first so that no value from an earlier read survives. Since 0 would mean eight
    // fitted modules, callers must stop on false rather than use it.
    a.presence = 0;
    if (!readUbb(a, 0x63, a.presence,
                 "Power Sequence Base Power On: Read OAM PRSNT signal to "
                 "detect OAM"))
    {
        POWER_CONSOLE(ERR) << "Fail to read OAM PRSNT signal to detect OAM";
        return false;
    }
    POWER_CONSOLE(INFO) << "Read OAM PRSNT signal to detect OAM. Value: 0x"
                        << hex2(a.presence);
    // The complement is computed as an int, so the cast cuts it back to eight bits. Example:
    // presence 0xF0 gives 0xFFFFFF0F and then 0x0F, meaning OAM 0 to 3 are fitted.
    a.present = static_cast<uint8_t>(~a.presence);
    return true;
}

// Takes over a base that is already up. It switches no rail and releases no reset; it reports the
// power-on events, turns error injection off and collects the two masks that complete() stores.
int foundPowered(Attempt& a, int powered)
{
    POWER_CONSOLE(INFO) << "Skip Base_Pwr_on_Sqnc,because power good is "
                           "assert.";
    POWERED_ON("UBB base") << "UBB base has powered on";
    // The call updates context.oamErrorInjection, so the property must be published after it to
    // show the new value.
    SetOAMErrorInjection(a.context, false);
    set_property("OAMErrorInjection", a.context.oamErrorInjection);
    if (!readPresence(a))
    {
        POWER_UNEXPECTED() << "Power Sequence: [Base power-on] Fail to read "
                              "OAM presence.";
        return fail(a, baseSetupFailed);
    }
    readUbb(a, 0x61, a.moduleGood, moduleGoodText);
    POWERED_ON("OAM base") << "OAM base has powered on";
    return powered;
}

// Holds the I2C switch in reset; the register is rewritten only from a
// value that was read, since its other bits are the OAM 3.3 V rails.
bool holdI2cSwitch(Attempt& a)
{
    uint8_t value = 0;
    if (!WriteReadWithRetry(&a.status, 3, smcFpgaBus, smcFpgaAddress, 0x09, 0,
                            nullptr, 1, &value, true,
                            "Power Sequence Base Power On: Read from bus 4, "
                            "address 0x25, offset 0x09"))
    {
        POWER_UNEXPECTED() << "Power Sequence: [Base power-on] Fail to read "
                              "bus4, addr 0x25, offset 0x09";
        return false;
    }
    // Clears bit 3 and keeps the other seven. Example: 0x5D becomes 0x55, so the 3.3 V rails
    // sharing the register stay as they were.
    const auto written = static_cast<uint8_t>(value & 0xF7);
    if (!WriteReadWithRetry(&a.status, 3, smcFpgaBus, smcFpgaAddress, 0x09, 1,
                            &written, 0, nullptr, true,
                            "Power Sequence: [Base power-on] Write to bus4, "
                            "addr 0x25, offset 0x09" +
                                std::to_string(written)))
    {
        POWER_UNEXPECTED() << "Power Sequence: [Base power-on] Fail to keep "
                              "the I2C switch under reset";
    }
    POWER_CONSOLE(INFO) << "Keep I2C switch under Reset";
    return true;
}

// Base power good low, presence, IO expanders: failures here are code 16.
bool setUp(Attempt& a)
{
    if (!holdI2cSwitch(a))
    {
        return false;
    }
    if (!SetGPIOOutput("GPU_BASE_PWR_GD", 0))
    {
        POWER_UNEXPECTED() << "Power Sequence: [Base power-on] Fail to set "
                              "GPIO - GPU_BASE_PWR_GD output to low.";
        return false;
    }
    POWER_CONSOLE(INFO) << "De-assert Base PWR GD signal to BMC.";
    if (!readPresence(a))
    {
        POWER_UNEXPECTED() << "Power Sequence: [Base power-on] Fail to read "
                              "OAM presence.";
        return false;
    }
    uint8_t value = 0;
    uint8_t readBack = 0;
    // The 0x02 is a bit mask added to the register's current content, not a new value for the
    // whole register. readBack receives what the device holds afterwards and is what gets logged.
    if (!UpdateRegisterBitsWithRetry(a.status, 3, smcFpgaBus, smcFpgaAddress,
                                     0x0A, 0x02, readBack, value, true, true,
                                     "Power Sequence Base Power On: MODULE ID "
                                     "and Link Config IO Expanders reset"))
    {
        POWER_UNEXPECTED() << "Power Sequence: [Base power-on] MODULE ID and "
                              "Link Config IO Expanders reset fail.";
        return false;
    }
    POWER_CONSOLE(INFO) << "Register 0x0a value is 0x" << hex2(readBack);
    POWER_CONSOLE(INFO) << "MODULE ID and Link Config IO Expanders - Out of "
                           "reset";
    if (!ConfigureIOExpander(a.context, a.present))
    {
        POWER_UNEXPECTED() << "Power Sequence: [Base power-on] Fail to "
                              "Configure IO Expander.";
        return false;
    }
    return true;
}

// Best-effort write: the result is dropped, so a failed write through here does not end the
// power-on.
void writeUbbByte(Attempt& a, uint8_t reg, uint8_t value)
{
    BusWriteMemByte(&a.status, ubbFpgaBus, ubbFpgaAddress, reg, value);
}

// Sets the side signals before the hotswap controllers are enabled. It returns nothing, and
// fullPath goes on whatever happens on these buses.
void oamSideSignals(Attempt& a)
{
    writeUbbByte(a, 0x40, 0x00);
    writeUbbByte(a, 0x41, 0x00);
    POWER_CONSOLE(INFO) << "Asserted OAM IFWI flash to all OAMs.";
    writeUbbByte(a, 0x66, 0xFF);
    POWER_CONSOLE(INFO) << "Set warm_reset high to all OAMs.";
    writeUbbByte(a, 0x80, 0x02);
    // The low bit of the second byte is inverted: 1 turns injection off. SetOAMErrorInjection
    // writes the same pair to the same device and register when called with false.
    const uint8_t disabled[2] = {0x4E, 0x01};
    for (int bus : OamI2cBuses)
    {
        // A status of its own for each bus, so one OAM that does not answer neither affects the
        // next write nor leaves its error in a.status.
        int status = i2cOk;
        if (!BusWriteMemBuffer(&status, bus, 0x56, 0xF2, 2, disabled))
        {
            POWER_CONSOLE(ERR) << "Fail to enable/disable oam error injection";
        }
    }
    // Follows the blind writes above because it reads the setting back from each OAM and writes
    // again if one still differs.
    SetOAMErrorInjection(a.context, false);
    set_property("OAMErrorInjection", a.context.oamErrorInjection);
}

bool hotswaps(Attempt& a)
{
    uint8_t value = 0;
    uint8_t readBack = 0;
    // Adds bit 0 to the register that holdI2cSwitch wrote. Bit 3 is not in the mask, so the I2C
    // switch stays in reset while the controllers start.
    if (!UpdateRegisterBitsWithRetry(a.status, 3, smcFpgaBus, smcFpgaAddress,
                                     0x09, 0x01, readBack, value, true, false,
                                     "Power Sequence Base Power On: enable "
                                     "Hotswap controller"))
    {
        POWER_UNEXPECTED() << "Power Sequence: [Base power-on] Fail to enable "
                              "Hotswap controller.";
        return false;
    }
    POWER_CONSOLE(INFO) << "Hotswap controller enabled";
    common::time::sleepFor(1000ms);
    uint8_t last = 0;
    if (!WaitPowerGood(a.context, a.status, ioExpanderBus, moduleIdExpander,
                       0x04, 0x0F, true, last))
    {
        POWER_UNEXPECTED() << "Power Sequence: [Base power-on] Fail to receive "
                              "Hotswap controller Power good.";
        // A bus error gets an I2C event of its own, with the last byte read. If the bus worked and
        // power good merely never came, the report above is the whole record.
        if (a.status != i2cOk)
        {
            AddI2CEvent(static_cast<unsigned>(a.status), level::CRIT,
                        "Power Sequence Base Power On: Fail to receive "
                        "Hotswap controller Power good.",
                        false, ioExpanderBus, moduleIdExpander, 0x04, 0,
                        nullptr, 1, &last);
        }
        return false;
    }
    POWER_CONSOLE(INFO) << "Hotswap controller Power good Received";
    POWERED_ON("UBB base") << "UBB base has powered on";
    return true;
}

// Runs after hotswaps() has seen its power good. It raises host power good for the fitted slots
// and then polls 0x61 until each of them answers.
bool moduleGood(Attempt& a)
{
    common::time::sleepFor(1000ms);
    uint8_t value = 0;
    uint8_t readBack = 0;
    // The present mask doubles as the bits to set, so empty slots get no host power good. With
    // present 0x0F, bits 0 to 3 are raised and the upper four are left alone.
    if (!UpdateRegisterBitsWithRetry(a.status, 3, ubbFpgaBus, ubbFpgaAddress,
                                     0x60, a.present, readBack, value, true,
                                     false,
                                     "Power Sequence Base Power On: set OAM "
                                     "host Power good"))
    {
        POWER_UNEXPECTED() << "Power Sequence: [Base power-on] Fail to set "
                              "OAM host Power good.";
        return false;
    }
    POWER_CONSOLE(INFO) << "Register 0x60 value is 0x" << hex2(value);
    POWER_CONSOLE(INFO) << "Host Powergood is enabled";
    common::time::sleepFor(1000ms);
    // The clock starts after the one-second pause, so the two seconds below are polling time
    // alone.
    const auto start = common::time::steadyNow();
    for (;;)
    {
        // A failed read is not fatal here: moduleGood keeps its last value and the loop tries
        // again until the deadline.
        readUbb(a, 0x61, a.moduleGood, moduleGoodText);
        // Empty slots count as good, so the test needs every fitted module and no other. Example:
        // presence 0xF0 and good 0x0F give 0xFF and pass; good 0x0B gives 0xFB and keeps polling.
        if (((a.moduleGood & a.present) | a.presence) == 0xFF)
        {
            break;
        }
        // Tested after the read, so the register is read at least once even if the thread was held
        // up for longer than the limit.
        if (common::time::steadyNow() - start > 2000ms)
        {
            POWER_UNEXPECTED() << "Power Sequence: [Base power-on] Fail to "
                                  "receive Module Power good.";
            return false;
        }
    }
    POWER_CONSOLE(INFO) << "Register 0x61 value is 0x" << hex2(a.moduleGood);
    POWER_CONSOLE(INFO) << "Module Power good Received";
    POWERED_ON("OAM base") << "OAM base has powered on";
    return true;
}

// Exact, case-sensitive match. These models are left out of the UBB clearing, and on an OAM they
// are cleared without a PAGE write.
bool isHotswapModel(const std::string& model)
{
    return model == "LM5066I" || model == "XDP710";
}

// PAGE 0 (unless skipped) and CLEAR_FAULTS of one regulator.
void clearRegulator(int bus, const VRConfigEntry& vr, bool page)
{
    int status = i2cOk;
    const std::string address = hex2(vr.slaveAddress);
    // CLEAR_FAULTS acts on the selected page. If PAGE cannot be written, the regulator is skipped,
    // since the clear could then reach some other page.
    if (page &&
        !BusSmbusWriteByteData(&status, bus, vr.slaveAddress, 0x00, 0x00, true))
    {
        POWER_CONSOLE(ERR) << "Fail to set page 0 at slave addr 0x" << address;
        return;
    }
    // A PMBus command without data, hence the single-byte write.
    if (!BusSmbusWriteByte(&status, bus, vr.slaveAddress, 0x03, true))
    {
        POWER_CONSOLE(ERR) << "Fail to clear faults at slave addr 0x"
                           << address;
        return;
    }
    POWER_CONSOLE(INFO) << "Cleared faults at slave addr 0x" << address;
}

// Runs once the modules report power good and before the resets are released. Nothing here can
// fail the power-on: a regulator, list or OAM that cannot be reached is logged and passed over.
void clearRegulatorFaults(Attempt& a)
{
    POWER_CONSOLE(INFO) << "Clear faults for UBB VRs";
    std::vector<VRConfigEntry> ubb;
    if (!GetVRAddressList(false, -1, ubb))
    {
        POWER_CONSOLE(ERR) << "Failed to get VR address list for UBB";
    }
    for (const VRConfigEntry& vr : ubb)
    {
        if (!isHotswapModel(vr.model))
        {
            clearRegulator(smcFpgaBus, vr, true);
        }
    }
    for (int n = 0; n < oamCount; ++n)
    {
        // A set bit means an empty slot, so presence 0xF0 leaves OAM 0 to 3 to be cleared and
        // skips 4 to 7.
        if (a.presence & (1U << n))
        {
            continue;
        }
        POWER_CONSOLE(INFO) << "Clear faults at OAM" << n;
        int status = i2cOk;
        // One bit per OAM selects whose regulators answer on bus 2; OAM 3 is 0x08. The regulator
        // addresses do not say which OAM is meant, so after a failed selection the clears could
        // land on another module.
        if (!BusSmbusWriteByte(&status, 2, 0x70, static_cast<uint8_t>(1U << n),
                               false))
        {
            POWER_CONSOLE(ERR) << "Fail to flip OAM " << n;
            continue;
        }
        std::vector<VRConfigEntry> list;
        if (!GetVRAddressList(true, n, list))
        {
            POWER_CONSOLE(ERR) << "Failed to get VR address list for OAM " << n;
            continue;
        }
        for (const VRConfigEntry& vr : list)
        {
            clearRegulator(2, vr, !isHotswapModel(vr.model));
        }
    }
}

// Adds one bit to a UBB FPGA register, keeping the rest. value is returned for the caller's log
// line.
bool setUbbBit(Attempt& a, uint8_t reg, uint8_t bit, const char* text,
               uint8_t& value)
{
    uint8_t readBack = 0;
    return UpdateRegisterBitsWithRetry(a.status, 3, ubbFpgaBus, ubbFpgaAddress,
                                       reg, bit, readBack, value, true, false,
                                       text);
}

// Fanout buffer, register 0x99, retimers and base power good: code 18.
bool releaseResets(Attempt& a)
{
    uint8_t value = 0;
    if (!setUbbBit(a, 0x10, 0x01,
                   "Power Sequence Base Power On: receive Hotswap controller "
                   "Power good",
                   value))
    {
        POWER_UNEXPECTED() << "Power Sequence: [Base power-on] Fail to release "
                              "Fanout buffer PWRDWN.";
        return false;
    }
    POWER_CONSOLE(INFO) << "Fanout buffer PWRDWN released";
    common::time::sleepFor(5000ms);
    if (!setUbbBit(a, 0x99, 0x01,
                   "Power Sequence Base Power On: set UBB FPGA register 0x99 "
                   "to 1",
                   value))
    {
        POWER_UNEXPECTED() << "Power Sequence: [Base power-on] Fail to set "
                              "UBB FPGA register 0x99.";
        return false;
    }
    POWER_CONSOLE(INFO) << "Set UBB FPGA reg 0x99 to value 0x" << hex2(value);
    const uint8_t released = 0x10;
    for (unsigned k = 1; k <= 8; ++k)
    {
        // k from 1 to 8 gives registers 0x91 to 0x98. The loop stops short of 0x99, which was set
        // separately above and must not be overwritten with 0x10.
        const auto reg = static_cast<uint8_t>(0x90 + k);
        if (!WriteReadWithRetry(&a.status, 3, ubbFpgaBus, ubbFpgaAddress, reg,
                                1, &released, 0, nullptr, true,
                                "Power Sequence: [Base power-on] Release reset "
                                "to retimer 0x9" +
                                    std::to_string(k)))
        {
            POWER_UNEXPECTED() << "Power Sequence: [Base power-on] Fail to "
                                  "release reset to retimer 0x"
                               << hex2(reg);
            return false;
        }
    }
    POWER_CONSOLE(INFO) << "Reset to Retimer released";
    common::time::sleepFor(1000ms);
    if (!SetGPIOOutput("GPU_BASE_PWR_GD", 1))
    {
        POWER_UNEXPECTED() << "Power Sequence: [Base power-on] Fail to set "
                              "GPIO - GPU_BASE_PWR_GD output to high.";
        return false;
    }
    POWER_CONSOLE(INFO) << "Base power good signal asserted";
    return true;
}

// Each stage relies on the one before, so the first failure returns with the code of its stage.
// Nothing already switched on is turned off again here.
int fullPath(Attempt& a)
{
    if (!setUp(a))
    {
        return fail(a, baseSetupFailed);
    }
    oamSideSignals(a);
    // No module is not an error: the hotswap, module and reset stages are skipped, GPU_BASE_PWR_GD
    // stays low, and the path still ends in 1.
    if (a.present == 0)
    {
        POWER_CONSOLE(INFO) << "OAM PRSNT not detected";
    }
    else
    {
        POWER_CONSOLE(INFO) << "OAM PRSNT detected";
        if (!hotswaps(a))
        {
            return fail(a, hotswapFailed);
        }
        if (!moduleGood(a))
        {
            return fail(a, moduleFailed);
        }
        clearRegulatorFaults(a);
        if (!releaseResets(a))
        {
            return fail(a, moduleFailed);
        }
    }
    writeUbbByte(a, 0x62, 0x00);
    POWER_CONSOLE(INFO) << "PERST released";
    return 1;
}

// Runs for a nonzero result from either path, so state shared through the context changes to
// powered in one place. The result is passed through unchanged.
int complete(Attempt& a, int result)
{
    PowerContext& c = a.context;
    c.oamPresentMask = a.present;
    c.modulePowerGood = a.moduleGood;
    c.lastPowerFaultEvent = noFailedRailEvent;
    c.baseOn = true;
    set_property("BasePowerStatus", c.baseOn);
    // waitForHostEnable loops only while this flag is false, so leaving it set would make the next
    // call skip the wait.
    c.modulePowerFault = false;
    c.monitorSuspended = false;
    SetBootTimeFinish(true);
    for (int i = 0; i < 3; ++i)
    {
        TellPeer(RescanFruDevice);
    }
    return result;
}

} // namespace

// Failures are graded by history: the first in the object's life raises the full report, later
// ones a warning. After a recovery, reported stays true, so a second outage brings warnings only.
bool HostEnableLine::read(int& value)
{
    if (GetGPIOValue("GPU_BASE_PWR_EN", value))
    {
        if (failing)
        {
            POWER_CONSOLE(INFO) << "GPIO - GPU_BASE_PWR_EN can be read again.";
            failing = false;
        }
        return true;
    }
    if (!reported)
    {
        POWER_UNEXPECTED() << failureText;
        reported = true;
    }
    else
    {
        POWER_CONSOLE(WARNING) << failureText;
    }
    failing = true;
    return false;
}

int Base_Pwr_on_Sqnc(PowerContext& context)
{
    waitForHostEnable(context);
    POWER_CONSOLE(INFO) << "Base Power Enable Received";
    LogPowerStateEvent(true, false);
    removeErrorInjectionMarker();
    // Holds a reference to the caller's context, so writes through it are seen outside at once.
    // The remaining fields start from their defaults on each call.
    Attempt a{context};
    int result = 0;
    // Power good that is already up selects the path without switching, so a board that is running
    // does not have its resets and hotswap controllers driven again.
    if (CheckResetPowerGood(context))
    {
        result = foundPowered(a, 1);
    }
    else
    {
        result = fullPath(a);
    }
    return result == 0 ? 0 : complete(a, result);
}
