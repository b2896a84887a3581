/*
 * Polls the OAMs about once a second, with OamPoller::cycle as one round run by the OAM_Task
 * thread. A round reads the base power state, takes each OAM through presence, boot, driver and
 * setup checks to its energy and memory temperature, and then sums the power, updates the
 * telemetry-ready property and polls the voltage regulators. Results go to readingStore, where
 * this code writes -1 for a missing value and -128 for power off. Power-off resets the flags and
 * samples, so the next power-on starts the sequence again.
 */
#include "oam_task.hpp"

#include "viruzavo64.h"

#include "hardware_utils.hpp"
#include "i2c_device.hpp"
#include "logging.hpp"
#include "oam_boot.hpp"
#include "oam_readings.hpp"
#include "queries.hpp"
#include "read_tables.hpp"
#include "reading_store.hpp"
#include "status_services.hpp"
#include "time.hpp"
#include "vorel_mon.hpp"
#include "vr/oam_vr_round.hpp"

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace sensorwatchd
{

namespace
{

#define SW_LOG(level)                                                          \
    Logger(level, __FILE__, __LINE__, true, false, true, "", "", "", "")

using namespace std::chrono_literals;

constexpr uint16_t boardPowerAddress = 0x12;
constexpr uint8_t boardPowerRegister = 0xD2;

// The last value that was published successfully. The ready timer's callback changes it as well as
// the polling round.
std::atomic<bool> telemetryReady{false};

void second()
{
    common::time::sleepFor(1s);
}

// State of the polling thread that has to outlast a round: the three open buses, the flags for
// steps done once per power-on, and the last board power.
class OamPoller
{
  public:
    void start();
    void cycle();

  private:
    void powerOff();
    void perOam(unsigned n);
    void setUp(unsigned n);
    void energy(unsigned n);
    void hbm(unsigned n);
    void readBoardPower();
    void telemetry();
    void bootedCheck();
    void vrRounds();

    I2cDevice vrDevice_{2};
    I2cDevice boardDevice_{3};
    I2cDevice ubbPowerDevice_{4};
    int status_ = 0;
    // Set once CheckDriverStatus has been called; only powerOff clears it.
    bool driverChecked_ = false;
    // Stays set after the timer is cancelled, so the timer is armed at most once per power-on.
    bool timerStarted_ = false;
    // Unlike the timer flag, this one is also cleared when a single OAM drops out, so readiness is
    // judged again.
    bool readyDeclared_ = false;
    // -1 means no valid reading, and the total is then not updated.
    int32_t boardPower_ = -1;
};

void OamPoller::start()
{
    SW_LOG(6) << "OAM_Task thread has started";
    vrDevice_.OpenDevice(&status_);
    boardDevice_.OpenDevice(&status_);
    ubbPowerDevice_.OpenDevice(&status_);
    for (unsigned n = 0; n < oamCount; ++n)
    {
        // The boot wait has to begin at a real time, because checkOamBooted measures its 120 s
        // from here.
        oam_boot_wait_start[n] = steadyNowNs();
        oam_boot_continued[n] = false;
        const std::string interface =
            std::string(vrInfoInterface) + ".OAM_" + std::to_string(n);
        long design = 0;
        for (int read = 1; read <= 6; ++read)
        {
            const std::string text =
                getSequencerProperty(interface, vrInfoPath, "HW_DESIGN");
            // Text that is not a number parses to 0, so it counts as not available yet, like an
            // empty answer.
            design = std::strtol(text.c_str(), nullptr, 10);
            if (!text.empty() && design != 0)
            {
                break;
            }
            // Leaves before the pause, so a missing design costs five seconds per OAM, not six.
            // The default multiplier of 1.0 then applies.
            if (read == 6)
            {
                SW_LOG(3) << "OAM_Task failed to get VR HW Design for OAM "
                          << n;
                break;
            }
            second();
        }
        SW_LOG(6) << "OAM_Task setting " << (design == 5 ? "custom" : "default")
                  << " VDD33_VR_VOLTAGE_multipler for OAM " << n;
        SW_LOG(6) << "OAM_Task setting "
                  << (design == 15 ? "custom" : "default")
                  << " IBC_VR_CURRENT_multipler for OAM " << n;
        IBC_VR_CURRENT_multipler[n] = design == 15 ? 2.0 : 1.0;
    }
}

// One round. Only a known power-on state reaches the reads; the other two paths pause for a second
// themselves before returning.
void OamPoller::cycle()
{
    base_pwr_status = getBasePowerStatus(false);
    if (base_pwr_status == -1)
    {
        // Not known yet: the modules are neither read nor reported off.
        second();
        return;
    }
    if (base_pwr_status != 1)
    {
        powerOff();
        return;
    }
    while (basePowerSettling == 1)
    {
        second();
    }
    for (unsigned n = 0; n < oamCount; ++n)
    {
        perOam(n);
    }
    std::array<int32_t, oamCount> powers{};
    bool complete = boardPower_ != -1;
    for (unsigned n = 0; n < oamCount; ++n)
    {
        powers[n] = readingStore.gpuPower[n];
        complete = complete && powers[n] != -1;
    }
    // One missing value keeps the previous total in the store, as a partial sum would look like a
    // real drop in power.
    if (complete)
    {
        readingStore.ubbPower = sumPower(boardPower_, powers.data(), oamCount);
    }
    telemetry();
    // Has to come before vrRounds, which runs only when the all_oams_booted value set here is 1.
    bootedCheck();
    vrRounds();
    second();
}

void OamPoller::powerOff()
{
    readingStore.ubbPower = -128;
    if (timerStarted_)
    {
        SW_LOG(6) << "Power status is OFF, stopping telemetry ready timer.";
        // Cancelled before the property is lowered, since the timer's callback would raise it
        // again.
        cancelTelemetryReadyTimer();
    }
    setTelemetryReadyProperty(false);
    // Without this the first power after the next power-on would be averaged over the whole time
    // off.
    for (auto& sample : readingStore.energySamples)
    {
        sample.valid = false;
    }
    for (unsigned n = 0; n < oamCount; ++n)
    {
        readingStore.gpuPower[n] = -128;
        readingStore.hbmTemp[n] = -128;
        if (oam_not_booted[n] == 0)
        {
            SW_LOG(6) << "OAM_Task: GPU " << n
                      << " appears to have reset (!base_pwr_status)";
            oam_not_booted[n] = 1;
        }
        // Renewed on every round while the power is off, so the 120 s count from about the moment
        // it returns. Clearing the give-up flag makes the mailbox count again.
        oam_boot_wait_start[n] = steadyNowNs();
        oam_boot_continued[n] = false;
    }
    second();
    driverChecked_ = false;
    readyDeclared_ = false;
    timerStarted_ = false;
}

// Each check that fails ends the OAM's turn and marks its readings missing. An OAM that was away
// goes through setUp again, because oamSetupDone is cleared on the way out.
void OamPoller::perOam(unsigned n)
{
    if (!oamPresent(n) || !checkOamBooted(n))
    {
        readingStore.oamSetupDone[n] = false;
        readingStore.gpuPower[n] = -1;
        setTelemetryReadyProperty(false);
        readyDeclared_ = false;
        return;
    }
    if (!driverChecked_)
    {
        SW_LOG(6) << "Power status is ON and host is up, calling "
                     "CheckDriverStatus";
        // Called once per power-on, at the first OAM found booted, and before hostDriverUp is
        // looked at below.
        CheckDriverStatus();
        driverChecked_ = true;
    }
    if (!readingStore.hostDriverUp[n])
    {
        readingStore.oamSetupDone[n] = false;
        gpuDriverLoaded = 0;
        readingStore.energySamples[n].valid = false;
        readingStore.gpuPower[n] = -1;
        readingStore.hbmTemp[n] = -1;
        setTelemetryReadyProperty(false);
        readyDeclared_ = false;
        return;
    }
    gpuDriverLoaded = 1;
    // Setup takes a round of its own. If no valid sample is held, the next round only stores one
    // and the round after that gives the first power.
    if (!readingStore.oamSetupDone[n])
    {
        setUp(n);
        return;
    }
    energy(n);
    hbm(n);
}

void OamPoller::setUp(unsigned n)
{
    // Marked done before the queries, so a failed one is not repeated every round; the 115
    // defaults below then stay in use.
    readingStore.oamSetupDone[n] = true;
    readingStore.hbmSlowdownTemp[n] = 115;
    readingStore.hbmWarningHigh[n] = 115.0;
    uint16_t slowdown = 0;
    if (get_slow_down_temp(static_cast<uint8_t>(n), 3, &slowdown) != 0)
    {
        SW_LOG(4) << "OAM_Task: failed to get slow down temperature for OAM "
                  << n;
    }
    else if (slowdown > 0)
    {
        // A slow-down of 0 would divide the memory temperature by zero.
        readingStore.hbmSlowdownTemp[n] = slowdown;
    }
    std::vector<SensorConfig> common;
    loadSensorConfigs(common, commonSensorConfigPath, ConfigScope::common, -1);
    // Records are matched by exact name, GPU_3_MEMORY_TEMP for OAM 3, and the first match ends the
    // search.
    const std::string name = "GPU_" + std::to_string(n) + "_MEMORY_TEMP";
    for (const auto& record : common)
    {
        if (record.name != name)
        {
            continue;
        }
        // Without a Warning High the reference stays 115: -1 would make
        // every memory temperature read as missing.
        if (record.warningHigh != -1.0)
        {
            readingStore.hbmWarningHigh[n] = record.warningHigh;
        }
        // The factor is the warning limit over the slow-down limit: 1 with both defaults, or about
        // 0.91 for 100 over 110.
        SW_LOG(6) << "OAM_Task: HBM temperature factor "
                  << readingStore.hbmWarningHigh[n] /
                         readingStore.hbmSlowdownTemp[n]
                  << " for OAM " << n;
        return;
    }
    SW_LOG(4) << "OAM_Task: Failed to find warning high temperature for OAM "
              << n;
}

// Power is the energy gained since the previous round's sample, so two good samples in a row are
// needed before a value appears.
void OamPoller::energy(unsigned n)
{
    uint64_t accumulator = 0;
    uint64_t timestamp = 0;
    auto& sample = readingStore.energySamples[n];
    if (get_energy_accum_with_timestamp(static_cast<uint8_t>(n), &accumulator,
                                        &timestamp) != 0)
    {
        readingStore.gpuPower[n] = -1;
        sample.valid = false;
        return;
    }
    if (!sample.valid)
    {
        readingStore.gpuPower[n] = -1;
        sample.valid = true;
    }
    else
    {
        auto power = powerFromEnergy(sample.energy, sample.timestampNs,
                                     accumulator, timestamp);
        // An OAM reset or a clock going back: sample afresh.
        readingStore.gpuPower[n] = power.value_or(-1);
        if (power)
        {
            // Runs after each OAM that gave a power, so the board value is about as recent as the
            // GPU values it is added to.
            readBoardPower();
        }
        else
        {
            // The next round then counts as a first sample, so power returns in the second round
            // after the bad pair.
            sample.valid = false;
        }
    }
    sample.energy = accumulator;
    sample.timestampNs = timestamp;
}

void OamPoller::readBoardPower()
{
    uint8_t buffer[2] = {};
    int status = 0;
    const int rc = ubbPowerDevice_.ReadDevice(
        &status, boardPowerAddress, boardPowerRegister, buffer, 2, true);
    if (rc == 2 && status == 0)
    {
        // Low byte first: 0xA1 0x06 is 1697, and (1697000 + 4000) / 1701 is 1000. The largest raw
        // value, 65535, still fits in an int when multiplied by 1000.
        const int raw = buffer[0] | buffer[1] << 8;
        boardPower_ = (raw * 1000 + 4000) / 1701;
        return;
    }
    boardPower_ = -1;
    if (status != 0)
    {
        reportI2cReadFailure(status, "Vorel Monitor: Reading UBB Power Fail.",
                             ubbPowerDevice_.GetBus(), boardPowerAddress,
                             boardPowerRegister, 2, buffer);
    }
}

void OamPoller::hbm(unsigned n)
{
    float t = 0;
    // A temperature of practically zero counts as no reading and goes to the hotspot query below.
    if (read_dravik_max_hbm_temp(static_cast<uint8_t>(n), &t) == 0 &&
        std::fabs(t) >= 0.00001F)
    {
        // Cuts to whole degrees, so 63.9 is stored as 63.
        readingStore.hbmTemp[n] = static_cast<int32_t>(t * 1000.0F) / 1000;
        return;
    }
    uint8_t location = 0;
    uint16_t hot = 0;
    readingStore.hbmTemp[n] =
        get_mem_hotspot_info(static_cast<uint8_t>(n), &location, &hot) == 0
            ? hot
            : -1;
}

void OamPoller::telemetry()
{
    if (telemetryReady)
    {
        return;
    }
    bool allSetUp = true;
    bool allPowered = true;
    for (unsigned n = 0; n < oamCount; ++n)
    {
        // An absent OAM never has its setup done, so the timer is armed only when every position
        // is filled and its driver is up.
        allSetUp = allSetUp && readingStore.oamSetupDone[n] &&
                   readingStore.hostDriverUp[n];
        allPowered = allPowered && readingStore.gpuPower[n] >= 0;
    }
    if (!timerStarted_ && allSetUp)
    {
        SW_LOG(6) << "All OAM drivers loaded, starting telemetry ready timer.";
        // The fallback: if some GPU still gives no power when the timer fires, the property is
        // raised anyway.
        armTelemetryReadyTimer([](bool) { setTelemetryReadyProperty(true); });
        timerStarted_ = true;
    }
    if (readyDeclared_)
    {
        return;
    }
    if (!allPowered)
    {
        setTelemetryReadyProperty(false);
        return;
    }
    SW_LOG(6) << "All GPUs have power, setting telemetry ready property.";
    setTelemetryReadyProperty(true);
    if (timerStarted_)
    {
        SW_LOG(6) << "Telemetry is ready. Cancelling the timer.";
        cancelTelemetryReadyTimer();
    }
    readyDeclared_ = true;
}

void OamPoller::bootedCheck()
{
    bool booted = base_pwr_status == 1;
    for (unsigned n = 0; n < oamCount && booted; ++n)
    {
        // An OAM that was given up on counts as booted here and does not hold back the regulator
        // rounds.
        booted = oamPresent(n) && checkOamBooted(n);
    }
    if (static_cast<uint8_t>(booted) != all_oams_booted)
    {
        SW_LOG(6) << "OAM_Task: all_oams_booted changed to "
                  << (booted ? 1 : 0);
        all_oams_booted = booted ? 1 : 0;
    }
}

void OamPoller::vrRounds()
{
    if (all_oams_booted != 1)
    {
        return;
    }
    for (unsigned n = 0; n < oamCount; ++n)
    {
        if (!oamPresent(n) || base_pwr_status != 1)
        {
            continue;
        }
        // Asked again for each OAM, because one can reset while the others are being polled.
        if (!checkOamBooted(n))
        {
            SW_LOG(6) << "OAM_Task: OAM " << n
                      << " is not booted, skipping VR polling";
            continue;
        }
        pollOamVrs(&status_, vrDevice_, boardDevice_, static_cast<uint8_t>(n));
        pushInbandOamTemp(n);
    }
}

} // namespace

void setTelemetryReadyProperty(bool value)
{
    if (value == telemetryReady)
    {
        return;
    }
    // The flag follows only a successful publish, so after a failure the next call with the same
    // value tries again.
    if (publishTelemetryReady(value))
    {
        telemetryReady = value;
    }
    else
    {
        SW_LOG(3) << "DBus property set failed: reason: service not up"
                  << ", DBus: xyz.openbmc_project.Telemetry_Service"
                  << ", Path: /xyz/openbmc_project/Telemetry_Service"
                  << ", Interface: org.freedesktop.DBus.Properties"
                  << ", Property: TelemetryReady";
    }
    SW_LOG(6) << "TelemetryIsReady set to: " << (telemetryReady ? 1 : 0);
}

// Thread entry in the form pthread_create expects. The loop has no exit, so the poller and its
// open buses live as long as the process.
void* OAM_Task(void* /*unused*/)
{
    OamPoller poller;
    poller.start();
    while (true)
    {
        poller.cycle();
    }
    return nullptr;
}

} // namespace sensorwatchd
