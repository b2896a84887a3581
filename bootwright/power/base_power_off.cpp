// Base power-off: the powered-state wait for a power-down request, then the
// power-down in reverse order from the stage base power-on reached.

#include "dbus/dbus_service.hpp"
#include "platform/events.hpp"
#include "platform/utils.hpp"
#include "power/power_base.hpp"
#include "power/power_log.hpp"
#include "power/rails.hpp"
#include "process.hpp"
#include "time.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>

using namespace std::chrono_literals;
using phosphor::logging::level;

namespace
{

// Deleted by goingDown before it starts waiting, so the flag does not outlive the powered state it
// was set in.
constexpr const char* bundleUpdateFlag =
    "/var/lib/bootwright/force_bundleupdate";
constexpr const char* faultDumpScript = "/usr/bin/Rail_trouble_snap-v0.9.1.sh";
constexpr const char* faultDumpFile =
    "/run/initramfs/log_nv/vr_fault_decode.out";
// Upper bound in bytes for one console line and one file write of the dump; keepDump splits longer
// lines.
constexpr size_t dumpPiece = 127;

// nullopt: a step failed, the call returns 0 without its completion.
using Outcome = std::optional<int>;

// State handed from step to step within one Base_Pwr_off_Sqnc call. It holds the caller's context
// by reference, so changes to the context stay visible after a failed step.
struct PowerDown
{
    PowerContext& context;
    int status = i2cOk;
    // Filled by readPresence and used by hostPowerGoodOff. The entries that start below that step
    // never read it, so there it stays 0.
    uint8_t presence = 0;
};

// Reads one register byte and reports only success or failure. The bus status stays local, so a
// failed poll does not disturb PowerDown::status.
bool readByte(unsigned bus, unsigned address, uint8_t reg, uint8_t& value)
{
    int status = i2cOk;
    return BusSmbusReadBlock(&status, static_cast<int>(bus),
                             static_cast<int>(address), reg, &value, 1);
}

// Tracks bit 0 of register 0x70 against c.serverReset, so a level that persists over many polls is
// reported once. With the flag false, a value of 0x00 logs and publishes the reset; further 0x00
// reads do nothing until a value such as 0x01 clears the flag. A failed read leaves the flag as it
// was.
void followServerReset(PowerContext& c)
{
    uint8_t value = 0;
    if (!readByte(ubbFpgaBus, ubbFpgaAddress, 0x70, value))
    {
        return;
    }
    if (!(value & 0x01) && !c.serverReset)
    {
        POWER_CONSOLE(INFO) << "Server reset detected";
        c.serverReset = true;
        set_property("ServerResetStatus", c.serverReset);
    }
    else if ((value & 0x01) && c.serverReset)
    {
        c.serverReset = false;
    }
}

// True when the host asked; false when the power monitor's latch ended it.
bool waitForPowerDownRequest(PowerContext& c)
{
    HostEnableLine line("Power Sequence: [Base power-off] Fail to get the "
                        "value from GPIO - GPU_BASE_PWR_EN.");
    bool firstNotice = true;
    // The latch is tested only between passes, so a fault may go unnoticed for the length of one
    // sleep, 2 seconds after a failed read.
    while (!c.modulePowerFault)
    {
        int value = 0;
        // A failed read is never taken as a request: the pass is abandoned and both inputs are
        // read again after the delay.
        if (!line.read(value))
        {
            common::time::sleepFor(2000ms);
            continue;
        }
        uint8_t plug = 0;
        if (!readByte(smcFpgaBus, smcFpgaAddress, 0x04, plug))
        {
            POWER_CONSOLE(ERR) << "Fail to read Slave address 0x25 Addr 0x04"
                               << "\n";
            common::time::sleepFor(2000ms);
            continue;
        }
        // Either signal is enough. A plug value of 0x03 has bit 1 set and ends the wait even with
        // the GPIO high; 0x01 with the GPIO at 1 keeps waiting.
        if ((plug & 0x02) || value == 0)
        {
            // Set only when the host asked; the exit through the fault latch leaves it untouched.
            c.monitorSuspended = true;
            POWER_CONSOLE(INFO) << "UBB Unplugged from QZ host"
                                << "\n";
            POWER_PERSISTENT(INFO, "PowerDownRequest", "")
                << "Power Sequence: Base Power down request from rack "
                   "manager.";
            return true;
        }
        if (firstNotice)
        {
            POWER_CONSOLE(INFO) << "UBB Plugged in QZ host"
                                << "\n";
            POWER_CONSOLE(INFO) << "UBB will not power off GPUs"
                                << "\n";
        }
        followServerReset(c);
        common::time::sleepFor(100ms);
        // Cleared only after a pass in which both reads worked, so the plugged-in notice appears
        // once per wait, however many reads failed before it.
        firstNotice = false;
    }
    return false;
}

void readPresence(PowerDown& d)
{
    readByte(ubbFpgaBus, ubbFpgaAddress, 0x63, d.presence);
}

// Step 1 and 2: returns the event number that decides the fault dump.
uint32_t goingDown(PowerDown& d)
{
    PowerContext& c = d.context;
    POWER_PERSISTENT(INFO, "PowerDownReady", "")
        << "Power Sequence: System ready for power-down after finished the "
           "base power.";
    std::error_code ec;
    // The error_code overload does not throw, and a missing file is not an error, so this cannot
    // stop the power-down.
    std::filesystem::remove(bundleUpdateFlag, ec);
    // Taken before the wait, so a host request is judged by the event known at this point. Only
    // when the latch ends the wait is the number read again below, since it may have been recorded
    // meanwhile.
    uint32_t event = c.lastPowerFaultEvent;
    if (!waitForPowerDownRequest(c))
    {
        POWER_PERSISTENT(INFO, "PowerDownRequest", "")
            << "Power Sequence: Base Power down request from power monitor.";
        event = c.lastPowerFaultEvent;
    }
    POWER_CONSOLE(INFO) << "Base Power Enable De-asserted";
    // Published before any rail is touched, so the base already counts as off even if a later step
    // fails.
    c.baseOn = false;
    set_property("BasePowerStatus", c.baseOn);
    SetBootTimeFinish(false);
    // Preset so that followServerReset does not announce a new reset until it has first seen bit 0
    // set.
    c.serverReset = true;
    set_property("ServerResetStatus", c.serverReset);
    LogPowerStateEvent(false, false);
    POWER_CONSOLE(INFO) << "Delay 3 seconds to wait the other polling thread "
                           "ready to stop";
    common::time::sleepFor(3s);
    readPresence(d);
    return event;
}

// Uses the presence byte twice, so readPresence has to run first: as an argument to the update of
// register 0x60, and inverted for the wait on 0x61.
bool hostPowerGoodOff(PowerDown& d)
{
    uint8_t value = 0;
    uint8_t readBack = 0;
    if (!UpdateRegisterBitsWithRetry(d.status, 3, ubbFpgaBus, ubbFpgaAddress,
                                     0x60, d.presence, readBack, value, false,
                                     false,
                                     "Power Sequence Base Power Off: disable "
                                     "Host Power good"))
    {
        POWER_UNEXPECTED() << "Power Sequence: [Base power-off] Fail to "
                              "disable OAM Host power good.";
        return false;
    }
    POWER_CONSOLE(INFO) << "Register 0x60 value is 0x" << hex2(value);
    POWER_CONSOLE(INFO) << "Host Powergood is disabled";
    common::time::sleepFor(1000ms);
    uint8_t last = 0;
    // The complement is computed as int, and the cast cuts it back to one byte: presence 0x0F
    // gives 0xF0.
    if (!WaitPowerGood(d.context, d.status, ubbFpgaBus, ubbFpgaAddress, 0x61,
                       static_cast<uint8_t>(~d.presence), false, last))
    {
        POWER_UNEXPECTED() << "Power Sequence: [Base power-off] Module power "
                              "good error.";
        // An I2C event is added only if the bus itself reported an error; a wait that fails with
        // the status still i2cOk leaves just the log entry above.
        if (d.status != i2cOk)
        {
            AddI2CEvent(static_cast<unsigned>(d.status), level::CRIT,
                        "Power Sequence Base Power Off: Module Power good "
                        "error.",
                        false, ubbFpgaBus, ubbFpgaAddress, 0x61, 0, nullptr, 1,
                        &last);
        }
        return false;
    }
    POWER_CONSOLE(INFO) << "Module Power good De-asserted";
    return true;
}

bool hotswapsOff(PowerDown& d)
{
    uint8_t value = 0;
    uint8_t readBack = 0;
    if (!UpdateRegisterBitsWithRetry(d.status, 3, smcFpgaBus, smcFpgaAddress,
                                     0x09, 0xFE, readBack, value, false, false,
                                     "Power Sequence Base Power Off: disable "
                                     "Hotswap controller"))
    {
        POWER_UNEXPECTED() << "Power Sequence: [Base power-off] Fail to "
                              "disable Hotswap controller.";
        return false;
    }
    POWER_CONSOLE(INFO) << "Hotswap controller disabled";
    common::time::sleepFor(1000ms);
    return true;
}

bool retimersIntoReset(PowerDown& d)
{
    const uint8_t reset = 0x00;
    // Covers registers 0x91 to 0x98, one per pass. The first failure ends the loop, leaving the
    // remaining registers unwritten.
    for (unsigned k = 1; k <= 8; ++k)
    {
        const auto reg = static_cast<uint8_t>(0x90 + k);
        if (!WriteReadWithRetry(&d.status, 3, ubbFpgaBus, ubbFpgaAddress, reg,
                                1, &reset, 0, nullptr, true,
                                "Power Sequence: [Base power-on] De-assert "
                                "reset to retimer 0x9" +
                                    std::to_string(k)))
        {
            POWER_UNEXPECTED() << "Power Sequence: [Base power-on] Fail to "
                                  "deassert reset to retimer 0x"
                               << hex2(reg);
            return false;
        }
    }
    POWER_CONSOLE(INFO) << "Reset to Retimer de-asserted";
    return true;
}

// Last step of every path that switches something off, and the only source of the result 1. The
// GPIO goes low first; if that fails, register 0x99 is not touched.
Outcome basePowerGoodOff(PowerDown& d)
{
    if (!SetGPIOOutput("GPU_BASE_PWR_GD", 0))
    {
        POWER_UNEXPECTED() << "Power Sequence: [Base power-off] Fail to set "
                              "GPIO - GPU_BASE_PWR_GD output to low.";
        return std::nullopt;
    }
    POWER_CONSOLE(INFO) << "Base power good de-asserted";
    uint8_t value = 0;
    uint8_t readBack = 0;
    if (UpdateRegisterBits(d.status, ubbFpgaBus, ubbFpgaAddress, 0x99, 0xFE,
                           readBack, value, false, false))
    {
        POWER_CONSOLE(INFO)
            << "Set UBB FPGA reg 0x99 to value 0x" << hex2(value);
        return 1;
    }
    POWER_UNEXPECTED() << "Power Sequence: [Base power-off] Fail to set UBB "
                          "FPGA register 0x99.";
    if (d.status != i2cOk)
    {
        AddI2CEvent(static_cast<unsigned>(d.status), level::CRIT,
                    "Power Sequence Base Power Off: Fail to set UBB FPGA "
                    "register 0x99.",
                    false, ubbFpgaBus, ubbFpgaAddress, 0x99, 1, &value, 1,
                    &readBack);
    }
    return std::nullopt;
}

Outcome fromHotswaps(PowerDown& d)
{
    // Short-circuit evaluation keeps the order: the retimer registers are written only once the
    // hotswap step has succeeded.
    if (!hotswapsOff(d) || !retimersIntoReset(d))
    {
        return std::nullopt;
    }
    return basePowerGoodOff(d);
}

Outcome fromHostPowerGood(PowerDown& d)
{
    if (!hostPowerGoodOff(d))
    {
        return std::nullopt;
    }
    return fromHotswaps(d);
}

// Picks the entry point from the recorded event; each entry then runs all the steps below it. For
// example, hotswapRailEvent skips the host power good step but still does hotswaps, retimers and
// base power good. Only noFailedRailEvent waits for a request, so only that entry can block for
// long.
Outcome powerDown(PowerDown& d, uint32_t entry)
{
    switch (entry)
    {
        case noFailedRailEvent:
            // The dump runs before fromHostPowerGood, while the sequence has not yet switched
            // anything off.
            if (goingDown(d) == moduleRailEvent)
            {
                RunRegulatorFaultDump();
            }
            return fromHostPowerGood(d);
        case moduleRailEvent:
            LogPowerStateEvent(false, false);
            // This entry bypasses goingDown, so the presence byte that hostPowerGoodOff needs must
            // be read here.
            readPresence(d);
            RunRegulatorFaultDump();
            return fromHostPowerGood(d);
        case hotswapRailEvent:
            LogPowerStateEvent(false, false);
            return fromHotswaps(d);
        case baseSetupFailed:
            LogPowerStateEvent(false, false);
            return basePowerGoodOff(d);
        case 15:
            // Zero is still a result, unlike nullopt, so Base_Pwr_off_Sqnc goes on to its
            // completion.
            return 0;
        default:
            POWER_CONSOLE(ERR) << "Non-existed event";
            return 0;
    }
}

// Each line of the output, in pieces of at most 127 characters.
void keepDump(int fd, const std::string& output)
{
    size_t at = 0;
    while (at < output.size())
    {
        const size_t newline = output.find('\n', at);
        size_t end = newline == std::string::npos ? output.size() : newline + 1;
        // A 300-byte line is cut into 127, 127 and 46. The end always lies beyond the start, so
        // the loop advances on every pass.
        end = std::min(end, at + dumpPiece);
        const std::string piece = output.substr(at, end - at);
        std::string shown = piece;
        // Only the console copy loses its newline; the file receives the bytes unchanged. When
        // exactly 127 characters precede the newline, it forms a piece of its own and logs as an
        // empty line.
        if (!shown.empty() && shown.back() == '\n')
        {
            shown.pop_back();
        }
        POWER_CONSOLE(INFO) << shown;
        WriteAll(fd, piece);
        at = end;
    }
}

} // namespace

// Runs the script first, then stores its output. Problems are logged and not returned, so the
// power-down continues whatever happens here. The script's exit code is not examined; output is
// kept whenever it started.
void RunRegulatorFaultDump()
{
    common::process::Options options;
    options.mergeStderr = true;
    options.searchPath = false;
    const common::process::Result result =
        common::process::run({faultDumpScript}, options);
    if (!result.started)
    {
        POWER_CONSOLE(ERR) << "Failed to run script.";
    }
    // Opened even when the script did not start, so O_TRUNC clears the previous dump. O_NOFOLLOW
    // makes the open fail if the final path component is a symbolic link.
    const int fd =
        open(faultDumpFile,
             O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        POWER_CONSOLE(ERR) << "Failed to open output file.";
        return;
    }
    if (result.started)
    {
        keepDump(fd, result.output);
    }
    close(fd);
}

// Returns 1 after a full power-down. A 0 covers both a failed step, which skips the completion
// below, and an event with no steps to run, which does not.
int Base_Pwr_off_Sqnc(PowerContext& context)
{
    PowerDown d{context};
    const Outcome result = powerDown(d, context.lastPowerFaultEvent);
    if (!result)
    {
        return 0;
    }
    context.baseOn = false;
    set_property("BasePowerStatus", context.baseOn);
    SetBootTimeFinish(false);
    POWER_PERSISTENT(INFO, "ResourceEvent.1.2.1.ResourcePoweredOff",
                     "Base Power")
        << "Base powered off.";
    return *result;
}
