/*
 * Runs the first stage of standby power-on and decides whether the bring-up is needed at all. It
 * publishes the starting status on D-Bus, then either skips the bring-up because the daemon
 * restarted or the OAMs already show power good, or pulses the SMC FPGA's program line, writes its
 * registers and raises HMC ready. The decision rests on the SoC reset reason, the UBB FPGA flag in
 * the context and four UBB registers. The status has to be published first, since the skip path
 * then sets standby back to on.
 */
#include "dbus/dbus_service.hpp"
#include "platform/events.hpp"
#include "platform/utils.hpp"
#include "power/fru_products.hpp"
#include "power/power_log.hpp"
#include "power/power_standby.hpp"
#include "power/rails.hpp"
#include "time.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>

using namespace std::chrono_literals;

namespace
{

constexpr off_t socControlBase = 0x1E6E2000;
constexpr size_t resetEventOffset = 0x64;
// Bits 12 and 13; either one alone is enough to count as a warm reset.
constexpr uint32_t warmResetBits = 0x3000;

void waitForDbusService()
{
    POWER_CONSOLE(INFO) << "Initialize the dbus service " << bootwrightService
                        << "...";
    // A timeout after 5 seconds is only logged, and the power sequence carries on.
    if (!WaitForDbusService(5s))
    {
        POWER_CONSOLE(ERR) << "Fail to initialize the dbus service "
                           << bootwrightService;
    }
}

// Gives the context and the D-Bus properties the same starting values. The two power flags survive
// a daemon restart, while the fault injection, FPGA and server reset flags go back to false either
// way.
void publishInitialStatus(PowerContext& context)
{
    // A restart of the daemon keeps the power state it read from the board.
    if (!context.restartedOnRunningSmc)
    {
        context.standbyOn = false;
        context.baseOn = false;
    }
    set_property("StandbyPowerStatus", context.standbyOn);
    set_property("BasePowerStatus", context.baseOn);
    context.oamErrorInjection = false;
    set_property("OAMErrorInjection", context.oamErrorInjection);
    context.ubbFpgaStatus = false;
    set_property("UBBFPGAStatus", context.ubbFpgaStatus);
    context.smcFpgaStatus = false;
    set_property("SMCFPGAStatus", context.smcFpgaStatus);
    context.serverReset = false;
    set_property("ServerResetStatus", context.serverReset);
}

// Stands in for the whole bring-up: it logs both standby events, identifies the products and marks
// standby as on without touching a GPIO line or a rail.
bool skipBringUp(PowerContext& context)
{
    POWER_CONSOLE(INFO) << "Skip Stby_Pwr_on_Sqnc,because power good is "
                           "assert.";
    POWER_PERSISTENT(INFO, "ResourceEvent.1.2.1.ResourcePoweredOn",
                     "UBB standby")
        << "UBB standby has powered on";
    POWER_PERSISTENT(INFO, "ResourceEvent.1.2.1.ResourcePoweredOn",
                     "OAM standby")
        << "OAM standby has powered on";
    IdentifyFruProducts();
    context.standbyOn = true;
    set_property("StandbyPowerStatus", context.standbyOn);
    return true;
}

struct LineStep
{
    const char* line;
    int level;
    // When true, StartUp waits 100 ms after driving the line so the level holds before the next
    // step.
    bool settle;
    const char* failure;
};

// The order matters: the ready and power-good lines go low before the program line is pulsed low,
// high, low, so nothing is signalled as ready while the SMC FPGA is being restarted.
constexpr std::array<LineStep, 6> startUpLines{{
    {"GPU_BASE_FPGA_READY", 0, false, "Fail to Set GPU_BASE_FPGA_READY"},
    {"GPU_BASE_PWR_GD", 0, false, "Fail to Set GPU_BASE_PWR_GD"},
    {"GPU_BASE_HMC_READY", 0, false, "Fail to set GPU_BASE_HMC_READY"},
    {"SMC_FPGA_PROG_CTRL", 0, true, "Fail to set SMC_FPGA_PROG_CTRL"},
    {"SMC_FPGA_PROG_CTRL", 1, true, "Fail to set SMC_FPGA_PROG_CTRL"},
    {"SMC_FPGA_PROG_CTRL", 0, true, "Fail to set SMC_FPGA_PROG_CTRL"},
}};

struct RegisterSetting
{
    uint8_t reg;
    uint8_t value;
};

constexpr std::array<RegisterSetting, 7> standbySettings{{
    {0x08, 0x00},
    {0x09, 0x08},
    {0x0A, 0x00},
    {0x18, 0x00},
    {0x19, 0xF0},
    {0x1A, 0x01},
    {0x1B, 0xCF},
}};

bool readUbbRegister(uint8_t reg, uint8_t& value)
{
    int status = i2cOk;
    if (BusSmbusReadBlock(&status, ubbFpgaBus, ubbFpgaAddress, reg, &value, 1))
    {
        return true;
    }
    POWER_CONSOLE(ERR) << "Fail to read channel 3 slave address 0x56 "
                          "register address 0x"
                       << hex2(reg);
    return false;
}

} // namespace

// The restart flag is tested first, so on a daemon restart neither the reset reason nor the OAM
// registers are read. True means standby was already up or HMC ready is now high; it does not tell
// the caller which.
bool Stby_Pwr_on_Sqnc_1(PowerContext& context)
{
    POWER_CONSOLE(INFO) << "Stby_Pwr_on_Sqnc_1() start";
    LogPowerStateEvent(true, true);
    waitForDbusService();
    publishInitialStatus(context);
    // A restart of the daemon finds standby up whatever the OAMs show.
    if (context.restartedOnRunningSmc || CheckResetPowerGood(context))
    {
        return skipBringUp(context);
    }
    if (!StartUp(context))
    {
        POWER_CONSOLE(ERR) << "StartUp fail";
        return false;
    }
    if (!SetGPIOOutput("GPU_BASE_HMC_READY", 1))
    {
        POWER_UNEXPECTED() << "Power Sequence: [Standby power-on] Fail to set "
                              "GPU_BASE_HMC_READY.";
        return false;
    }
    POWER_CONSOLE(INFO) << "HMC Ready signal asserted";
    return true;
}

bool StartUp(PowerContext& /*context*/)
{
    POWER_CONSOLE(INFO) << "Bootwright StartUp";
    for (const LineStep& step : startUpLines)
    {
        if (!SetGPIOOutput(step.line, step.level))
        {
            POWER_CONSOLE(ERR) << step.failure;
            return false;
        }
        if (step.settle)
        {
            common::time::sleepFor(100ms);
        }
    }
    for (const RegisterSetting& setting : standbySettings)
    {
        int status = i2cOk;
        uint8_t readBack = 0;
        // One byte is written and one read back from the same register. The read value is not
        // compared with the setting; it is only logged for 0x18 to 0x1A. A failed transfer ends
        // StartUp with the later registers unwritten.
        if (!WriteReadWithRetry(&status, 3, smcFpgaBus, smcFpgaAddress,
                                setting.reg, 1, &setting.value, 1, &readBack,
                                true,
                                "Power Sequence Standby Power "
                                "IO_Expander_Configuration"))
        {
            return false;
        }
        if (setting.reg >= 0x18 && setting.reg <= 0x1A)
        {
            POWER_CONSOLE(INFO) << "SMC FPGA register 0x" << hex2(setting.reg)
                                << ", value: 0x" << hex2(readBack);
        }
    }
    common::time::sleepFor(200ms);
    return true;
}

// True means the bring-up can be skipped. Any register that cannot be read gives false, so doubt
// leads to a full power-on.
bool CheckResetPowerGood(PowerContext& context)
{
    // ReadResetReason returns 0 on failure, which lands in the cold branch; there the flag set by
    // an earlier FPGA configuration decides whether the UBB registers are worth reading.
    if (ReadResetReason() & warmResetBits)
    {
        POWER_CONSOLE(INFO) << "Warm reset detected, checking OAM power-good";
        context.ubbFpgaConfigured = true;
    }
    else if (!context.ubbFpgaConfigured)
    {
        POWER_CONSOLE(INFO)
            << "Cold reset detected and UBB FPGA not configured yet";
        return false;
    }
    uint8_t presence = 0;
    uint8_t hostPowerGood = 0;
    uint8_t modulePowerGood = 0;
    uint8_t ctf = 0;
    if (!readUbbRegister(0x63, presence) ||
        !readUbbRegister(0x60, hostPowerGood) ||
        !readUbbRegister(0x61, modulePowerGood) || !readUbbRegister(0xC0, ctf))
    {
        return false;
    }
    // The register has a 0 bit for an installed OAM, so the inversion gives a 1 for each one: 0xF0
    // becomes 0x0F.
    const uint8_t present = static_cast<uint8_t>(~presence);
    POWER_CONSOLE(INFO) << "oam_present = 0x" << hex8(present)
                        << ",host_pwrgd = 0x" << hex8(hostPowerGood)
                        << ",module_pwrgd = 0x" << hex8(modulePowerGood)
                        << ",OAM_CTF = 0x" << hex8(ctf);
    // Each term keeps the installed OAMs whose bit is 0. With present 0x0F and host power good
    // 0x07 the first term leaves 0x08, so OAM 3 alone forces a bring-up. Bits of empty slots are
    // masked out, and register 0xC0 must also read 1 for every installed OAM.
    return (present & ~hostPowerGood) == 0 &&
           (present & ~modulePowerGood) == 0 && (present & ~ctf) == 0;
}

uint32_t ReadResetReason()
{
    const int fd = open("/dev/mem", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        std::perror("Failed to open /dev/mem");
        return 0;
    }
    // One page is enough, as the register lies 0x64 bytes into it; mmap needs the file offset to
    // be a multiple of the page size.
    const long page = sysconf(_SC_PAGESIZE);
    void* map = mmap(nullptr, static_cast<size_t>(page), PROT_READ, MAP_SHARED,
                     fd, socControlBase);
    if (map == MAP_FAILED)
    {
        std::perror("Failed to mmap");
        close(fd);
        return 0;
    }
    // The volatile access makes the compiler perform a real 32-bit load from the mapped register.
    // The value is copied before the unmap, so a failed munmap is only logged.
    const uint32_t value = *reinterpret_cast<const volatile uint32_t*>(
        static_cast<const char*>(map) + resetEventOffset);
    if (munmap(map, static_cast<size_t>(page)) != 0)
    {
        std::perror("Failed to munmap");
    }
    close(fd);
    POWER_CONSOLE(INFO) << "AST reset reason: 0x" << hex8(value);
    return value;
}
