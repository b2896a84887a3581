/*
 * Decides when the retimers may be set up and polled. The supervision thread waits for base power,
 * gives the OAMs time to boot, and repeats set-up passes until all retimers have succeeded. It
 * then loops every 100 ms, clearing sensorPollingEnabled while power is off, an update runs or an
 * LTSSM dump is busy, and setting it again after a quiet period and a boot check. Control passes
 * between threads through shared flags such as basePowerOn and sensorPollingEnabled. The
 * link-state masking check stands apart and is asked by the serving loop.
 */
#include "supervision.hpp"

#include "i2c_util.hpp"
#include "monitor_state.hpp"
#include "peer_read.hpp"
#include "power_status_watch.hpp"
#include "retimer_device.hpp"
#include "retimer_log.hpp"
#include "time.hpp"

#include <systemd/sd-bus.h>

#include <array>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

namespace phosphor::retimer
{

namespace
{

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint8_t ubbFpgaBus = 3;
constexpr uint8_t ubbFpgaAddress = 0x56;
constexpr uint8_t oamPresentReg = 0x63;
constexpr uint8_t retimerEnableReg = 0x91;
constexpr uint8_t retimerEnableBit = 0x10;
// How long (real) the serving loop waits for a fresh LastUnhealthy before
// it takes the last one read.
constexpr std::chrono::milliseconds crashDumpReadPatience{250};

// A property read on the thread's default system bus; false with the
// error's text on failure.  A string ('s') goes to a std::string at out.
bool getProperty(const char* service, const char* path, const char* iface,
                 const char* property, char type, void* out,
                 std::string& errorText)
{
    sd_bus* bus = nullptr;
    int rc = sd_bus_default_system(&bus);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const char sig[2] = {type, '\0'};
    if (rc >= 0)
    {
        rc = sd_bus_get_property(bus, service, path, iface, property, &error,
                                 &reply, sig);
    }
    if (rc >= 0)
    {
        const char* text = nullptr;
        // out must point to the type sd-bus writes for the signature: int for 'b', int64_t for
        // 'x'. A string arrives as a pointer into reply, so it has to be copied before reply is
        // released below.
        rc = sd_bus_message_read_basic(reply, type, type == 's' ? &text : out);
        if (rc >= 0 && type == 's')
        {
            *static_cast<std::string*>(out) = text;
        }
        if (rc < 0)
        {
            // A value that cannot be decoded brings no bus error of its own; filling one in lets
            // the shared failure branch report it.
            sd_bus_error_set_errno(&error, rc);
        }
    }
    if (rc < 0)
    {
        // error.message is still null when the bus could not be opened, so the errno text takes
        // its place.
        errorText = error.message ? error.message : std::strerror(-rc);
    }
    // Reached on success and failure alike; the unref calls accept null. The bus reference taken
    // above is dropped here too.
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_unref(bus);
    return rc >= 0;
}

constexpr const char* crashDumpService = "com.zalvo.crashdump";
constexpr const char* crashDumpPath = "/com/zalvo/crashdump/Boot";
constexpr const char* crashDumpInterface =
    "xyz.openbmc_project.Boot.AllBootSuccess";

// Each retimer has its own register: n = 3 reads 0x94 and tests bit 0x10. A failed transfer counts
// as not enabled, so the caller simply asks again on its next pass.
bool readRetimerEnable(int n)
{
    uint8_t value = 0;
    return i2cUtil::WriteReadBytes(ubbFpgaBus, ubbFpgaAddress,
                                   static_cast<uint8_t>(retimerEnableReg + n),
                                   0, nullptr, 1, &value) &&
           (value & retimerEnableBit) != 0;
}

void waitForBasePower()
{
    for (;;)
    {
        // An unknown state (-1) waits just like off, and there is no time limit.
        basePowerOn = getBasePowerStatus(false);
        if (basePowerOn == 1)
        {
            return;
        }
        common::time::sleepFor(seconds(1));
    }
}

// Up to 60 boot checks 2 s apart; the lines report waited + 2 s per false
// answer.
void bootCheck(int waited, const char* stable, const char* unstable)
{
    // With waited = 16, a yes on the first check logs 16 and on the third logs 20. After 60 false
    // answers it logs 136 and returns normally, so callers go on either way. Time spent in the
    // calls themselves is not counted.
    for (int falses = 0; falses < 60; ++falses)
    {
        if (getAllOamBootStatus())
        {
            RT_LOG(logProgress, stable, waited + 2 * falses);
            return;
        }
        common::time::sleepFor(seconds(2));
    }
    RT_LOG(logProgress, unstable, waited + 120);
}

// True when no retimer may be touched now: the pass clears polling.
bool updateHoldsSetUp()
{
    if (!retimerUpdateOnGoing)
    {
        return false;
    }
    if (sensorPollingEnabled)
    {
        RT_LOG(logProgress, "Suspending the Retimer sensors polling");
        sensorPollingEnabled = false;
    }
    return true;
}

void resumeAfterBuffer()
{
    // The 20 must match the buffer both callers have already waited, as it only feeds the logged
    // seconds. This call can block its thread for two minutes or more.
    bootCheck(20,
              "faultward reports all oams stable after %d seconds. Resuming "
              "sensor polling ...",
              "faultward did not report oams stable after %d seconds. "
              "Resuming sensor polling anyway..");
    // Cleared before the flag is set, so that polling restarts with an empty mask.
    tempReadMask = 0;
    sensorPollingEnabled = true;
}

// Runs one pass a second and returns once setUpCount reaches retimerCount. Passes without base
// power do nothing but sleep. While an update runs, or its buffer is still counting, no retimer is
// touched.
void setUpRetimers()
{
    RT_LOG(logProgress, "Initiating the Retimer device setup process");
    std::array<bool, 8> enableSeen{};
    std::array<bool, 8> triedOnce{};
    int setUpCount = 0;
    // A retimer update seen by a pass: polling stays off, and comes back
    // through the buffer once the update is over.
    int resumeWait = -1;
    for (;;)
    {
        basePowerOn = getBasePowerStatus(false);
        if (basePowerOn == 1)
        {
            refreshOamPresence();
            if (updateHoldsSetUp())
            {
                // An update seen again during the buffer sets the count back to 0, so the whole
                // wait starts over.
                resumeWait = 0;
            }
            else if (resumeWait >= 0)
            {
                if (resumeWait == 0)
                {
                    RT_LOG(logProgress,
                           "Waiting for a 20-second buffer period, then "
                           "ensure all OAMs have completed booting before "
                           "resume the sensor polling");
                }
                // The first 20 passes after the update count up and the 21st resumes, which puts
                // 20 one-second sleeps between the log line and the boot check.
                if (++resumeWait > 20)
                {
                    resumeAfterBuffer();
                    resumeWait = -1;
                }
            }
            else
            {
                for (int n = 0; n < retimerCount; ++n)
                {
                    // The enable bit is latched: once seen, it is not read again. A retimer
                    // without it is skipped for this pass and does not hold up the others.
                    if (!enableSeen[n])
                    {
                        if (!readRetimerEnable(n))
                        {
                            continue;
                        }
                        enableSeen[n] = true;
                        RT_LOG(logProgress,
                               "Receive the enable bit of Retimer[%d].", n);
                    }
                    if (retimerSetUp[n] == 1)
                    {
                        continue;
                    }
                    if (triedOnce[n])
                    {
                        RT_LOG(logProgress,
                               "Retimer[%d] first setup failed, retry again.",
                               n);
                    }
                    else
                    {
                        RT_LOG(logProgress, "Retimer[%d] setup.", n);
                    }
                    // A failure leaves retimerSetUp alone, so the retimer is tried again on each
                    // later pass, without a limit.
                    if (setupRetimerDevice(n) == 0)
                    {
                        ++setUpCount;
                        RT_LOG(logProgress, "Init device success");
                        retimerSetUp[n] = 1;
                        // Polling starts with the first success, not the last; the link field
                        // readers give NaN for retimers not yet set up.
                        sensorPollingEnabled = true;
                    }
                    triedOnce[n] = true;
                }
                if (setUpCount == retimerCount)
                {
                    return;
                }
            }
        }
        common::time::sleepFor(seconds(1));
    }
}

} // namespace

int getBasePowerStatus(bool checkHardware)
{
    // The state kept from bootwright's signals: a hung bootwright never
    // holds a pass, and a state not known yet is neither on nor off.
    const common::PowerState state =
        common::PowerStatusWatch::instance().base();
    if (state == common::PowerState::On)
    {
        // The cheap path: the watched state alone decides, with no GPIO or I2C access.
        if (!checkHardware)
        {
            return 1;
        }
        // Only a reading of 0 turns On into off here.
        if (GetGPIOValue(basePowerEnableLine) == 0)
        {
            basePowerEnabled = false;
            std::cout << "GPU_BASE_PWR_EN is not enabled\n";
            return 0;
        }
        if (!oamPresenceRead)
        {
            uint8_t present = 0;
            if (i2cUtil::WriteReadBytes(ubbFpgaBus, ubbFpgaAddress,
                                        oamPresentReg, 0, nullptr, 1, &present))
            {
                // A clear register bit means present, so the mask is the inverse: 0xF0 read gives
                // 0x0F. The cast is needed because ~ works on int.
                oamPresentMask = static_cast<uint8_t>(~present);
                oamPresenceRead = true;
            }
            else
            {
                // A failed read does not change the answer, which is still 1. oamPresenceRead
                // stays false, so the next hardware check tries again.
                std::cerr << "Error reading OAM_PRSNT_N\n";
            }
        }
        basePowerEnabled = true;
        return 1;
    }
    if (state == common::PowerState::Off)
    {
        return 0;
    }
    std::cerr << "Base Power is unknown.\n";
    return -1;
}

void refreshOamPresence()
{
    if (!oamPresenceRead)
    {
        // Called for its side effect on the presence mask; the returned power state is dropped and
        // basePowerOn is not updated.
        getBasePowerStatus(true);
    }
}

bool getAllOamBootStatus()
{
    // sd-bus writes a boolean as an int, so a bool here would be too small.
    int healthy = 0;
    std::string error;
    if (!getProperty(crashDumpService, crashDumpPath, crashDumpInterface,
                     "BootHealthy", 'b', &healthy, error))
    {
        std::cerr << "failed to make a d-bus call to get property of "
                     "getAllOamBootStatus fail, ERROR= "
                  << error << "\n";
        return false;
    }
    return healthy != 0;
}

int64_t getAllOamUnhealthyTime(int& failures)
{
    failures = 0;
    while (failures <= 3)
    {
        int64_t when = 0;
        std::string error;
        if (getProperty(crashDumpService, crashDumpPath, crashDumpInterface,
                        "LastUnhealthy", 'x', &when, error))
        {
            // failures keeps the attempts lost before this one. Success on the third try leaves 2,
            // which lengthens the masking window by 50 s.
            return when;
        }
        std::cerr << "failed to make a d-bus call to get property of "
                     "getAllOamUnhealthyTime fail, ERROR= "
                  << error << "\n";
        ++failures;
    }
    return 0;
}

bool linkStateMaskingOver()
{
    struct Unhealthy
    {
        int64_t when;
        int failures;
    };
    // The serving loop asks; a worker makes the reads, so that a hung
    // crash-dump service never holds the loop: meanwhile the last answer
    // stands.
    static auto* reads = new PeerRead<Unhealthy>(
        [] {
            // Time and failure count travel together, so the window is always computed from the
            // same read as the time it is applied to.
            Unhealthy read{0, 0};
            read.when = getAllOamUnhealthyTime(read.failures);
            return read;
        },
        crashDumpReadPatience);
    const auto read = reads->get();
    if (!read)
    {
        // Nothing read yet: the window is not known to be over.
        return false;
    }
    const int failures = read->failures;
    const int64_t lastUnhealthy = read->when;
    timespec ts{};
    // Must be the clock LastUnhealthy is counted in; wall time would shift the window whenever the
    // clock is set.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const int64_t nowNs =
        static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    const int64_t nowSeconds = nowNs / 1000000000LL;
    const int64_t elapsedNs = nowNs - lastUnhealthy * 1000000000LL;
    // The window is a board timing: it shrinks with the time scale.  At
    // scale 1 the whole seconds elapsed are compared with it.
    const int64_t windowNs =
        common::time::toReal(seconds(60 + 25 * failures)).count();
    // With LastUnhealthy 100 and no failures at scale 1, now = 160.9 s gives 60 > 60, still
    // inside; the window ends at 161 s. Other scales compare nanoseconds, since whole seconds
    // would be too coarse for a shortened window.
    const bool over = common::time::scale() == 1.0
                          ? elapsedNs / 1000000000LL > windowNs / 1000000000LL
                          : elapsedNs > windowNs;
    std::cout << (over ? "Linkstate masking check shows outside window.  Now="
                       : "Linkstate masking check shows still in window.  Now=")
              << nowSeconds << "seconds, LastUnhealthy=" << lastUnhealthy
              << "seconds." << std::endl;
    return over;
}

void superviseRetimers()
{
    RT_LOG(logProgress,
           "Retimer device setup init. Verifying the boot status of OAMs.");
    waitForBasePower();
    // Keep equal to the first argument of bootCheck below, which reports it as time already
    // waited.
    common::time::sleepFor(seconds(16));
    bootCheck(16,
              "faultward confirms all OAMs are stable after %d seconds, "
              "proceeding with power on",
              "faultward indicates OAMs are not stable after %d seconds, "
              "proceeding with power on regardless.");
    setUpRetimers();
    RT_LOG(logProgress, "All the Retimer device setup is completed.");
    allRetimersSetUp = true;

    int wait = 0;
    auto lastPresenceCheck = common::time::steadyNow();
    for (;;)
    {
        // Limits the presence retry to once a second although the loop turns ten times as often.
        if (!oamPresenceRead &&
            common::time::steadyNow() - lastPresenceCheck >= seconds(1))
        {
            refreshOamPresence();
            lastPresenceCheck = common::time::steadyNow();
        }
        // Only a known off (0) suspends polling. An unknown state (-1) neither suspends it nor
        // lets it resume, as the branch below asks for 1.
        const bool hold =
            basePowerOn == 0 || retimerUpdateOnGoing || ltssmDumpBusy;
        if (sensorPollingEnabled && hold)
        {
            RT_LOG(logProgress, "Suspending the Retimer sensors polling");
            sensorPollingEnabled = false;
            wait = 0;
        }
        else if (!sensorPollingEnabled && basePowerOn == 1 &&
                 !retimerUpdateOnGoing && !ltssmDumpBusy)
        {
            // The first eligible pass logs and sets 1, the next 199 count to 200, and the one
            // after resumes: 200 sleeps of 100 ms make the 20 s.
            if (wait == 0)
            {
                RT_LOG(logProgress,
                       "Waiting for a 20-second buffer period, then ensure "
                       "all OAMs have completed booting before resume the "
                       "sensor polling");
                wait = 1;
            }
            else if (wait < 200)
            {
                ++wait;
            }
            else
            {
                resumeAfterBuffer();
                wait = 0;
            }
        }
        else
        {
            // Any pass that is not eligible throws away the count, so the buffer must be one
            // unbroken stretch.
            wait = 0;
        }
        common::time::sleepFor(milliseconds(100));
    }
}

} // namespace phosphor::retimer
