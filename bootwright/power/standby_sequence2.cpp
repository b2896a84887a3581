/*
 * Carries out the middle part of standby power-on. The first stage configures the UBB FPGA from a
 * chosen flash side and powers the new retimer rails; the second stage cycles those rails,
 * releases the retimer resets, powers the OAM rails, checks that the products match and sets up
 * the board monitors. The second stage writes UBB FPGA registers, so it depends on the
 * configuration done in the first. Steps that fail the sequence return false at once and leave
 * switched-on rails as they are, while the sensor, SGPIO and missing-OAM steps only report.
 */
#include "platform/events.hpp"
#include "platform/utils.hpp"
#include "power/fru_products.hpp"
#include "power/power_log.hpp"
#include "power/power_standby.hpp"
#include "power/rails.hpp"
#include "power/sgpio_status.hpp"
#include "process.hpp"
#include "time.hpp"

#include <chrono>

using namespace std::chrono_literals;
using phosphor::logging::level;

namespace
{

constexpr const char* fpgaFailureTail = " when configured UBB FPGA.";

// Drives one GPIO line and reports a failure with the shared message ending, which lets
// configureOnce chain several lines with || and stop at the first one that fails.
bool driveLine(const char* line, int value, const std::string& failure)
{
    if (SetGPIOOutput(line, value))
    {
        return true;
    }
    POWER_UNEXPECTED() << "Power Sequence: [Standby power-on] " << failure
                       << fpgaFailureTail;
    return false;
}

// Timeout is kept apart from failure because ConfigureUBBFPGA retries only after a timeout; a GPIO
// error ends the configuration straight away.
enum class Activation
{
    active,
    timedOut,
    failed,
};

// One configuration attempt: select the flash, pulse PROG_B, wait for the
// FPGA to report active.
Activation configureOnce(PowerContext& context, uint8_t side)
{
    POWER_CONSOLE(INFO) << "Select UBB SPI flash " << unsigned{side}
                        << " by BPR";
    // The flash side and the SPI routing are set before PROG_B goes low, since the FPGA loads from
    // the selected flash once PROG_B is released. If one call fails, the lines after it are not
    // driven.
    if (!driveLine("SMC_UBB_FLASH_AB_SEL", side,
                   "Fail to set GPIO SMC_UBB_FLASH_AB_SEL output to high") ||
        !driveLine("SMC_UBB_FPGA_SPI_SEL", 0,
                   "Fail to set GPIO - SMC_UBB_FPGA_SPI_SEL output to low") ||
        !driveLine("UBB_FPGA_PROG_B", 0,
                   "Fail to set GPIO - UBB_FPGA_PROG_B output to low"))
    {
        return Activation::failed;
    }
    // Holds PROG_B low for a full second before it is released.
    common::time::sleepFor(1000ms);
    if (!driveLine("UBB_FPGA_PROG_B", 1,
                   "Fail to set GPIO - UBB_FPGA_PROG_B output to high"))
    {
        return Activation::failed;
    }
    POWER_CONSOLE(INFO) << "UBB FPGA Configuration starts";
    common::time::sleepFor(100ms);
    // The clock starts after the 100 ms settling wait, so the 15 second limit covers only the
    // polling. A steady clock keeps a change of the system time from shortening or stretching it.
    const auto start = common::time::steadyNow();
    for (;;)
    {
        int ready = 0;
        if (!GetGPIOValue("TULKA_DBREQ_L", ready))
        {
            POWER_UNEXPECTED() << "Power Sequence: [Standby power-on] Fail to "
                                  "get GPIO - HOT_DBREQ_L"
                               << fpgaFailureTail;
            return Activation::failed;
        }
        // The line is sampled before the time is checked, and a timeout also needs the sample to
        // be 0. An FPGA that reports active at 15.05 seconds is therefore still accepted.
        if (common::time::steadyNow() - start > 15000ms && ready == 0)
        {
            return Activation::timedOut;
        }
        // This wait also runs once after the line is seen active, so the caller gets an FPGA that
        // has had a further 100 ms to settle.
        common::time::sleepFor(100ms);
        if (ready != 0)
        {
            // CheckResetPowerGood reads this flag after a cold reset to decide whether the UBB
            // registers can be used.
            context.ubbFpgaConfigured = true;
            POWER_CONSOLE(INFO) << "UBB FPGA configured";
            return Activation::active;
        }
    }
}

void railFailure(const char* text)
{
    POWER_CONSOLE(ERR) << "rt rail fail";
    POWER_UNEXPECTED() << text;
}

// Writes one byte with no read back, so true reports the transfer and not the register's content.
// The event text is passed on to the retry helper.
bool writeUbbRegister(uint8_t reg, uint8_t value, const std::string& event)
{
    int status = i2cOk;
    return WriteReadWithRetry(&status, 3, ubbFpgaBus, ubbFpgaAddress, reg, 1,
                              &value, 0, nullptr, true, event);
}

// Power-cycles the retimer rails and powers the new pair again.
bool retimerRails(PowerContext& context)
{
    int status = i2cOk;
    if (!SwitchRails(context, status, RetimerNewRailsOff(), smcFpgaAddress,
                     retimerNewRailControl, smcFpgaBus, false))
    {
        railFailure("Power Sequence: [Standby power-on] rt rail fail.");
        return false;
    }
    POWER_CONSOLE(INFO) << "rt rail is off";
    // Leaves the new pair unpowered for 1.5 seconds before the retimer rails are switched on.
    common::time::sleepFor(1500ms);
    if (!SwitchRails(context, status, RetimerRailsOn(), smcFpgaAddress,
                     retimerRailControl, smcFpgaBus, true))
    {
        railFailure("Power Sequence: [Standby power-on] rt rail fail.");
        return false;
    }
    POWER_CONSOLE(INFO) << "rt rail is on";
    // A failure here is reported but the function still returns true, whereas the same switch in
    // Stby_Pwr_on_Sqnc_2_PreRetimer fails that stage. StandbyPowerOff likewise leaves the new pair
    // out of its result.
    if (SwitchRails(context, status, RetimerNewRailsOn(), smcFpgaAddress,
                    retimerNewRailControl, smcFpgaBus, true))
    {
        POWER_CONSOLE(INFO) << "rt rail is on";
    }
    else
    {
        railFailure("Power Sequence: [Standby power-on] k517 rt new rail rail "
                    "fail.");
    }
    return true;
}

// PERST, the eight retimer resets and FW_RECOVERY.
bool retimerResets()
{
    // PERST is written before any retimer reset is released, so the retimers leave reset with
    // PERST already set.
    if (!writeUbbRegister(0x62, 0x01,
                          "Power Sequence: [Standby power-on] "
                          "Assert PERST low"))
    {
        POWER_UNEXPECTED() << "Power Sequence: [Standby power-on] Fail to set "
                              "PERST.";
        return false;
    }
    POWER_CONSOLE(INFO) << "PERST low";
    for (unsigned n = 1; n <= 8; ++n)
    {
        // The retimers use consecutive registers: n = 1 gives 0x91 and n = 8 gives 0x98. The first
        // failed write returns, leaving the later retimers untouched.
        const auto reg = static_cast<uint8_t>(0x90 + n);
        if (!writeUbbRegister(reg, 0x00,
                              "Power Sequence: [Standby power-on] De-assert "
                              "reset to retimer 0x9" +
                                  std::to_string(n)))
        {
            POWER_UNEXPECTED() << "Power Sequence: [Stby power-on] Fail to "
                                  "de-assert reset to retimer 0x"
                               << hex2(reg);
            return false;
        }
    }
    POWER_CONSOLE(INFO) << "Deasserted reset to all retimers.";
    int status = i2cOk;
    const uint8_t recovery = 0xFF;
    uint8_t readBack = 0;
    // The byte read back is shown in the log but not compared with 0xFF; only a failed transfer
    // makes this step fail.
    if (!WriteReadWithRetry(&status, 3, ubbFpgaBus, ubbFpgaAddress, 0xB0, 1,
                            &recovery, 1, &readBack, true,
                            "Power Sequence: [Standby power-on] FW_RECOVERY "
                            "updated"))
    {
        POWER_UNEXPECTED() << "Power Sequence: [Standby power-on] FW_RECOVERY "
                              "updated fail.";
        return false;
    }
    POWER_CONSOLE(INFO) << "FW_RECOVERY updated to 0x" << hex2(readBack);
    return true;
}

// Returns nothing on purpose of its caller: a sensor that cannot be enabled is logged and the
// power-on continues.
void enableTemperatureSensor()
{
    constexpr unsigned emcAddress = 0x4C;
    constexpr uint8_t channelConfig = 0x3B;
    constexpr uint8_t diodesEnabled = 0x0E;
    int status = i2cOk;
    if (!WriteReadWithRetry(&status, 3, ioExpanderBus, emcAddress,
                            channelConfig, 1, &diodesEnabled, 0, nullptr, true,
                            "Power Sequence Standby Power On: Enable EMC1438"))
    {
        POWER_CONSOLE(ERR) << "Power Sequence: [Standby power-on] Fail to "
                              "enable EMC1438.";
    }
    // Read in a separate transfer, and also after a failed write, so the log shows what the sensor
    // really holds.
    uint8_t readBack = 0;
    if (!WriteReadWithRetry(&status, 3, ioExpanderBus, emcAddress,
                            channelConfig, 0, nullptr, 1, &readBack, true,
                            "Power Sequence Standby Power On: Check EMC1438 "
                            "is enable"))
    {
        POWER_CONSOLE(ERR) << "Power Sequence: [Standby power-on] Fail to "
                              "check EMC1438 is enable.";
    }
    else if (readBack != diodesEnabled)
    {
        // Reached when the transfer worked but the sensor returned something other than 0x0E. This
        // is recorded as an I2C event with the byte that was read, because the retry helper
        // reports success in that case.
        AddI2CEvent(i2cEventUnexpectedData, level::CRIT,
                    "Power Sequence Standby Power On: Fail to enable EMC1438",
                    false, ioExpanderBus, emcAddress, channelConfig, 0, nullptr,
                    1, &readBack);
    }
    POWER_CONSOLE(INFO) << "Enable EMC1438 external diode channels by "
                           "Channel Configuration Register 0x3B.";
}

// The OAM I2C mux reset, the temperature sensor and register 0x99.
bool boardMonitors()
{
    // Both UBB register updates can fail the stage, while the sensor setup between them cannot.
    // The mux reset is released first.
    int status = i2cOk;
    uint8_t value = 0;
    uint8_t readBack = 0;
    if (!UpdateRegisterBitsWithRetry(status, 3, ubbFpgaBus, ubbFpgaAddress,
                                     0x10, 0x02, readBack, value, true, true,
                                     "Power Sequence Standby Power On: OAM "
                                     "I2C mux reset"))
    {
        POWER_UNEXPECTED() << "Power Sequence: [Standby power-on] OAM I2C mux "
                              "reset.";
        return false;
    }
    POWER_CONSOLE(INFO) << "OAM I2C mux reset released";
    enableTemperatureSensor();
    if (!UpdateRegisterBitsWithRetry(status, 3, ubbFpgaBus, ubbFpgaAddress,
                                     0x99, 0xFE, readBack, value, false, false,
                                     "Power Sequence Standby Power On: set UBB "
                                     "FPGA register 0x99 to 0"))
    {
        POWER_UNEXPECTED() << "Power Sequence: [Standby power-on] Fail to set "
                              "UBB FPGA register 0x99.";
        return false;
    }
    POWER_CONSOLE(INFO) << "Set UBB FPGA reg 0x99 to value 0x" << hex2(value);
    return true;
}

} // namespace

// Makes at most two attempts, both from the same flash side; switching to another side is left to
// the caller. True is returned only when the FPGA reported active.
bool ConfigureUBBFPGA(PowerContext& context, uint8_t side)
{
    for (int attempt = 1;; ++attempt)
    {
        const Activation result = configureOnce(context, side);
        // Both success and a GPIO failure leave here, so only a timeout reaches the code below.
        if (result != Activation::timedOut)
        {
            return result == Activation::active;
        }
        // The first timeout logs a warning and loops; the second leaves the loop and logs the
        // critical event. Without this break the loop would retry for as long as the FPGA stayed
        // inactive.
        if (attempt == 2)
        {
            break;
        }
        POWER_PERSISTENT(WARNING, "FPGAActivationTimeout", "")
            << "Power Sequence: UBB FPGA activation timeout.";
        POWER_CONSOLE(WARNING) << "Retry UBB FPGA configuration.";
    }
    POWER_PERSISTENT(CRIT, "FPGAActivationTimeoutInARow", "")
        << "Power Sequence: UBB FPGA 2nd activation timeout.";
    POWER_CONSOLE(ERR) << "UBB FPGA configed fail";
    return false;
}

// The FPGA is configured before the new retimer rails are switched on, and a failure of either
// step ends the stage. The side is passed through unchanged as the level of the flash select line.
bool Stby_Pwr_on_Sqnc_2_PreRetimer(PowerContext& context, uint8_t side)
{
    POWER_CONSOLE(INFO) << "Stby_Pwr_on_Sqnc_2() pre retimer start";
    if (!ConfigureUBBFPGA(context, side))
    {
        POWER_CONSOLE(ERR) << "Fail to configure UBB FPGA";
        return false;
    }
    int status = i2cOk;
    if (!SwitchRails(context, status, RetimerNewRailsOn(), smcFpgaAddress,
                     retimerNewRailControl, smcFpgaBus, true))
    {
        railFailure("Power Sequence: [Standby power-on] k517 rt new rail  "
                    "fail.");
        return false;
    }
    POWER_CONSOLE(INFO) << "rt rail is on";
    return true;
}

// The order carries the dependencies: retimer rails before their resets, OAM rails before the
// product check, and the monitors last. A false result does not undo earlier steps, so the rails
// already on stay on until other code switches them off.
bool Stby_Pwr_on_Sqnc_2(PowerContext& context)
{
    if (!retimerRails(context))
    {
        return false;
    }
    POWER_PERSISTENT(INFO, "ResourceEvent.1.2.1.ResourcePoweredOn",
                     "UBB standby")
        << "UBB standby has powered on";
    if (!retimerResets())
    {
        return false;
    }
    int status = i2cOk;
    if (!SwitchRails(context, status, OamRailsOn(), smcFpgaAddress,
                     oamRailControl, smcFpgaBus, true))
    {
        POWER_UNEXPECTED() << "Power Sequence: [Standby power-on] oam rail "
                              "fail.";
        return false;
    }
    POWER_CONSOLE(INFO) << "oam rail is on";
    // CheckMixedOAM compares the stored product ids, so identification has to come before it, and
    // it runs once the OAM rails are on.
    IdentifyFruProducts();
    // A mismatch stops the sequence here, before the OAM standby event is logged and before the
    // recovery script runs.
    if (!CheckMixedOAM())
    {
        POWER_CONSOLE(ERR) << "Mixed OAM or UBB detected. System boot will "
                              "stop.";
        return false;
    }
    POWER_CONSOLE(INFO) << "No mixed OAM or UBB found.";
    POWER_PERSISTENT(INFO, "ResourceEvent.1.2.1.ResourcePoweredOn",
                     "OAM standby")
        << "OAM standby has powered on";
    RunRMRecoveryScript();
    if (!boardMonitors())
    {
        return false;
    }
    // The results of these three calls are ignored, so an unreadable SGPIO register or an empty
    // OAM slot does not fail standby. Clearing the SGPIO bits now means later fault checks report
    // what happens from here on.
    InitSMCFPGASgpioStatus();
    InitUBBFPGASgpioStatus();
    DetectMissingOAM();
    return true;
}

// Power-cycles the OAM rails rather than just switching them on: off, one second without power,
// then on. If switching off fails, the function returns without trying to switch on.
bool EnableOAMRail(PowerContext& context)
{
    int status = i2cOk;
    if (!SwitchRails(context, status, OamRailsOff(), smcFpgaAddress,
                     oamRailControl, smcFpgaBus, false))
    {
        POWER_UNEXPECTED() << "Power Sequence: [Standby power-off] OAM rail "
                              "fail.";
        return false;
    }
    POWER_CONSOLE(INFO) << "OAM rail is off.";
    common::time::sleepFor(1s);
    if (!SwitchRails(context, status, OamRailsOn(), smcFpgaAddress,
                     oamRailControl, smcFpgaBus, true))
    {
        POWER_UNEXPECTED() << "Power Sequence: [Standby power-on] oam rail "
                              "fail.";
        return false;
    }
    POWER_CONSOLE(INFO) << "oam rail is on";
    return true;
}

// Looks at every slot even after a mismatch, so the log names each odd OAM. With a UBB id of 7 and
// OAM ids 7, 0, 7, 8, slot 1 is skipped, slot 2 matches, and slot 3 logs both messages and makes
// the result false.
bool CheckMixedOAM()
{
    bool result = true;
    bool haveReference = false;
    ProductId reference = 0;
    for (int n = 0; n < oamCount; ++n)
    {
        const ProductId p = oamProductIds[static_cast<size_t>(n)];
        // Id 0 stands for an unknown product, so an empty slot or an unreadable FRU neither fails
        // the check nor becomes the reference.
        if (p == 0)
        {
            POWER_CONSOLE(INFO) << "OAM_" << n
                                << ": Product name is Unknown (physical or "
                                   "FRU missing), skipping to next OAM.";
            continue;
        }
        if (!haveReference)
        {
            reference = p;
            haveReference = true;
            continue;
        }
        if (p != reference)
        {
            POWER_CONSOLE(ERR) << "OAM_" << n << ": Mixed OAM is detected.";
            result = false;
        }
        if (p != ubbProductId)
        {
            POWER_CONSOLE(ERR)
                << "OAM_" << n << ": Different product with UBB.";
            result = false;
        }
    }
    // With no known id there is nothing to compare, and the result stays true so the power-on can
    // continue.
    if (!haveReference)
    {
        POWER_CONSOLE(INFO) << "No valid OAM products found (all Unknown), "
                               "skipping mixed OAM validation.";
    }
    return result;
}

// The result tells whether the presence register could be read, not whether all OAMs are there;
// missing ones are reported through events.
bool DetectMissingOAM()
{
    POWER_CONSOLE(INFO) << "OAM Physical Missing detection starting.";
    int status = i2cOk;
    uint8_t presence = 0;
    if (!WriteReadWithRetry(&status, 3, ubbFpgaBus, ubbFpgaAddress, 0x63, 0,
                            nullptr, 1, &presence, true,
                            "Power Sequence: Read OAM PRSNT signal to detect "
                            "OAM"))
    {
        // An unreadable register says nothing about the slots.
        POWER_CONSOLE(ERR) << "Fail to read OAM PRSNT signal to detect OAM";
        POWER_CONSOLE(INFO) << "OAM Physical Missing detection has been done.";
        return false;
    }
    POWER_CONSOLE(INFO) << "Read OAM PRSNT signal to detect OAM. Value: 0x"
                        << hex2(presence);
    if (presence == 0)
    {
        POWER_CONSOLE(INFO) << "All the OAM are installed.";
    }
    for (int n = 0; n < oamCount; ++n)
    {
        // A set bit marks an empty slot. A value of 0x05 has bits 0 and 2 set, so OAM_0 and OAM_2
        // each get a critical event.
        if (presence & (1U << n))
        {
            POWER_PERSISTENT(CRIT, "Base.1.8.1.ResourceNotFound",
                             "GPU,OAM_" + std::to_string(n))
                << "OAM" << n << " physically missing.";
        }
    }
    POWER_CONSOLE(INFO) << "OAM Physical Missing detection has been done.";
    return true;
}
