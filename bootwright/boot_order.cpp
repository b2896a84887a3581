// The order in which bootwright brings the board up, and the base power
// cycle loop it stays in for the life of the process.

#include "boot_order.hpp"

#include "atomic_file.hpp"
#include "boot_critical_section.hpp"
#include "dbus/dbus_service.hpp"
#include "imagestore/image_store.hpp"
#include "platform/events.hpp"
#include "platform/utils.hpp"
#include "power/hotswap.hpp"
#include "power/power_base.hpp"
#include "power/power_log.hpp"
#include "power/power_monitor.hpp"
#include "power/power_standby.hpp"
#include "power/rails.hpp"
#include "secureboot/retimer_device.hpp"
#include "secureboot/secure_boot.hpp"
#include "time.hpp"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using phosphor::logging::level;

namespace
{

// Counts failed attempts in a row: the first one plus three re-sequences. Failures 1 to 3 log
// "Re-sequence", and the fourth ends the loop in baseCycle.
constexpr int lastAttempt = 4;
using TimePoint = common::time::Clock::time_point;

std::string seconds(double value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

double secondsBetween(TimePoint from, TimePoint to)
{
    // Converted to floating point before the division, so fractions survive: 1500000000 ns gives
    // 1.5.
    return static_cast<double>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(to - from)
                   .count()) /
           1000000000.0;
}

// Parks the calling thread without ending the process, so the detached D-Bus thread keeps serving
// the last state. Nothing after a call to this runs, so locks and results must be dealt with
// before it.
[[noreturn]] void stopForever()
{
    POWER_CONSOLE(ERR) << "Power Sequence Stop";
    for (;;)
    {
        common::time::sleepFor(1s);
    }
}

// Reads one byte. The return value tells whether the read worked, while status carries the bus
// error that readFailed puts in its event.
bool readUbb(int& status, uint8_t reg, uint8_t& value)
{
    return BusSmbusReadBlock(&status, ubbFpgaBus, ubbFpgaAddress, reg, &value,
                             1);
}

bool readHotswapGood(uint8_t& value)
{
    // The status is dropped here, and callers treat a failed read as nothing to report.
    int status = i2cOk;
    return BusSmbusReadBlock(&status, ioExpanderBus, moduleIdExpander, 0x04,
                             &value, 1);
}

// Takes unsigned so that a uint8_t prints as a number and not as a character. There is no padding:
// 0x0A gives "a".
std::string lowerHex(unsigned value)
{
    std::ostringstream out;
    out << std::hex << value;
    return out.str();
}

// State of the base power cycle loop.
struct Loop
{
    PowerContext& power;
    SecureBootService& service;
    // Can be collected once: get() leaves the future invalid, which takeCopyResult uses to tell
    // that there is nothing left to collect.
    std::future<bool> copy;
    // Stays empty on a warm start, and the boot time table then has no component lines.
    std::map<std::string, double> verificationTimes;
    double standbySeconds = 0;
    double secureBootSeconds = 0;
    TimePoint attemptStart{};
    // Failed attempts since the last success; attempt() sets it back to 0 when base power comes
    // up.
    int failures = 0;
};

void readFailed(const Loop& l, int status, uint8_t reg, uint8_t value,
                bool bootFinished, const std::string& what)
{
    POWER_CONSOLE(INFO) << "Fail to read " << what;
    // A read can fail with the status still i2cOk; then there is no bus error to describe and the
    // console line is all that is written.
    if (status != i2cOk)
    {
        AddI2CEvent(static_cast<unsigned>(status),
                    l.failures == lastAttempt ? level::CRIT : level::WARNING,
                    "Power Sequence: Fail to read " + what + ". Retry " +
                        std::to_string(l.failures),
                    bootFinished, ubbFpgaBus, ubbFpgaAddress, reg, 0, nullptr,
                    1, &value);
    }
}

// A clear bit marks an OAM that triggered CTF. For example 0xFB has bit 2 clear, so OAM_2 is
// reported. The register is read even when no rail failed, so a bus error still shows up, but its
// value is then ignored.
void checkCtf(const Loop& l, uint32_t event)
{
    int status = i2cOk;
    uint8_t ctf = 0;
    if (!readUbb(status, 0xC0, ctf))
    {
        readFailed(l, status, 0xC0, ctf, event == noFailedRailEvent,
                   "CTF Register 0xC0");
        return;
    }
    if (ctf == 0xFF || event == noFailedRailEvent)
    {
        return;
    }
    for (int k = 0; k < oamCount; ++k)
    {
        if (!(ctf & (1U << k)))
        {
            POWER_PERSISTENT(
                CRIT, "ResourceEvent.1.2.1.TemperatureAssertCriticalFaultOEM",
                "OAM_" + std::to_string(k))
                << "Power Sequence: OAM_" << k
                << " triggered CTF Register 0xC0";
        }
    }
}

// The combined module value, or false when a register was not read.
bool moduleValue(uint8_t& combined, uint8_t& moduleGood)
{
    int status = i2cOk;
    uint8_t presence = 0;
    if (!readUbb(status, 0x63, presence) || !readUbb(status, 0x61, moduleGood))
    {
        return false;
    }
    // A bit set in 0x63 makes that slot count as good whatever 0x61 says: moduleGood 0xF7 with
    // presence 0x08 gives 0xFF, so OAM 3 is not reported.
    combined = static_cast<uint8_t>(moduleGood | presence);
    return true;
}

// Logs register 0x61 on every pass where it can be read, but raises the per-OAM events on the
// first failure alone, so that retries do not repeat them. endOfLoop raises its own events for
// what is still missing at the end.
void checkModules(const Loop& l, uint32_t event)
{
    int status = i2cOk;
    uint8_t moduleGood = 0;
    if (!readUbb(status, 0x61, moduleGood))
    {
        readFailed(l, status, 0x61, moduleGood, event == noFailedRailEvent,
                   "Module Power Good Register 0x61");
        return;
    }
    uint8_t presence = 0;
    // The order of the tests matters: 0x63 is read just for the first failure, and a failed read
    // skips the events.
    if (l.failures == 1 && readUbb(status, 0x63, presence) &&
        (moduleGood | presence) != 0xFF)
    {
        const uint8_t combined = moduleGood | presence;
        for (int k = 0; k < oamCount; ++k)
        {
            if (!(combined & (1U << k)))
            {
                POWER_PERSISTENT(
                    CRIT,
                    "ResourceEvent.1.2.1.ResourceStatusChangedCriticalOEM",
                    "OAM_" + std::to_string(k) + " module power good,Critical")
                    << "OAM " << k << " cannot recieve the power good signal";
            }
        }
    }
    POWER_CONSOLE(INFO) << "Module Power Good Register 0x61 value is "
                        << lowerHex(moduleGood);
}

void checkHotswaps()
{
    uint8_t value = 0;
    // The low four bits are the ones judged: 0xFF passes, while 0x0B has bit 2 clear and is
    // reported. The log prints the whole byte, upper bits included.
    if (!readHotswapGood(value) || (value & 0x0F) == 0x0F)
    {
        return;
    }
    POWER_PERSISTENT(CRIT,
                     "ResourceEvent.1.2.1.ResourceStatusChangedCriticalOEM",
                     "HSC power good,Critical Value " + ToUpperHexString(value))
        << "Hotswap power good status from I/O expanders - Unexpected reading "
           "value (Not equal 0x0f). I2C bus 14; Slave address 0x27; Register "
           "offset 0x04; Reading value: 0x"
        << lowerHex(value);
}

// Blocks until the copy thread has finished, then consumes the future. Whichever of poweredState
// and endOfLoop comes first gets the result, and later calls log the skip line.
void takeCopyResult(Loop& l)
{
    if (!l.copy.valid())
    {
        POWER_CONSOLE(INFO) << "parallelTask Skip copy process";
        return;
    }
    if (!l.copy.get())
    {
        POWER_CONSOLE(ERR) << "parallelTask Copy Occur failed";
    }
}

void poweredState(Loop& l)
{
    // Measured from the start of the current attempt, so earlier failed attempts are left out, but
    // the register checks made just before this are included.
    const double base =
        secondsBetween(l.attemptStart, common::time::steadyNow());
    for (const std::string& line : BootTimeTable(
             l.standbySeconds, l.verificationTimes, l.secureBootSeconds, base))
    {
        POWER_CONSOLE(INFO) << line;
    }
    // Comes after the table because it may wait for the copy; the times are then logged without
    // that delay.
    takeCopyResult(l);
}

// Makes one try at base power. The failure count is updated before checks() runs, as the checks
// choose what to report by it.
void attempt(Loop& l)
{
    l.attemptStart = common::time::steadyNow();
    if (Base_Pwr_on_Sqnc(l.power))
    {
        l.failures = 0;
        return;
    }
    POWER_CONSOLE(ERR) << "Base Power-on Sequence failed";
    ++l.failures;
    // On the fourth failure baseCycle will not try again, so the message announces the power-off
    // instead of another re-sequence.
    if (l.failures == lastAttempt)
    {
        POWER_UNEXPECTED() << "Power Sequence: Execute Base Power-off "
                              "Sequence after a third.";
    }
    else
    {
        POWER_UNEXPECTED() << "Power Sequence: Re-sequence " << l.failures
                           << "...";
    }
    common::time::sleepFor(1s);
}

void checks(Loop& l)
{
    // Read once, so that all the checks below judge the same event even if the shared context
    // changes meanwhile.
    const uint32_t event = l.power.lastPowerFaultEvent;
    checkCtf(l, event);
    checkModules(l, event);
    if (l.failures == 1)
    {
        checkHotswaps();
    }
    if (event == noFailedRailEvent)
    {
        poweredState(l);
    }
}

// Reached from baseCycle after the fourth failure or an eFuse fault. Waits for the image copy,
// reports the hotswap and module signals that are still bad, then parks the thread.
[[noreturn]] void endOfLoop(Loop& l)
{
    takeCopyResult(l);
    POWER_CONSOLE(ERR) << "Base power off due to error";
    // Becomes the tail of the event arguments: with four failures the hotswap event reads "HSC
    // power good,to boot,4 retries". After an eFuse fault the number can be lower.
    const std::string retries =
        ",to boot," + std::to_string(l.failures) + " retries";
    uint8_t value = 0;
    if (readHotswapGood(value) && (value & 0x0F) != 0x0F)
    {
        POWER_PERSISTENT(CRIT, "ResourceEvent.1.2.1.ResourceRetryFailOEM",
                         "HSC power good" + retries)
            << "Hotswap power good value: 0x" << lowerHex(value);
    }
    uint8_t combined = 0;
    uint8_t moduleGood = 0;
    // Both registers must have been read; otherwise combined would still be 0 and every OAM would
    // be reported as failed.
    if (moduleValue(combined, moduleGood) && combined != 0xFF)
    {
        for (int k = 0; k < oamCount; ++k)
        {
            if (!(combined & (1U << k)))
            {
                POWER_PERSISTENT(
                    CRIT, "ResourceEvent.1.2.1.ResourceRetryFailOEM",
                    "OAM_" + std::to_string(k) + " module power good" + retries)
                    << "OAM " << k
                    << " cannot recieve the power good signal after retries";
            }
        }
    }
    stopForever();
}

// Each pass powers on, checks, then runs the power-off sequence, after a failed attempt as well as
// a good one. Success resets the count, so the limit applies to consecutive failures and not to
// power cycles over the life of the process.
[[noreturn]] void baseCycle(Loop& l)
{
    for (;;)
    {
        attempt(l);
        checks(l);
        Base_Pwr_off_Sqnc(l.power);
        // Tested before the attempt limit, so an eFuse fault ends the loop on any pass, even one
        // whose power-on succeeded.
        if (!CheckRMEfuseState(l.power))
        {
            POWER_CONSOLE(ERR) << "An eFuse status fault is detected, aborting "
                                  "the power sequence retry loop.";
            endOfLoop(l);
        }
        // Adds to the second already slept in attempt(), so a failed try is followed by at least
        // two seconds before the next.
        common::time::sleepFor(1s);
        if (l.failures == lastAttempt)
        {
            endOfLoop(l);
        }
    }
}

// A restart of the daemon finds the board as its last run left it: the
// standby rails up, the UBB FPGA configured, and base power as the power
// good signals show it.  Taken before the D-Bus thread starts, so that the
// service publishes that state from the first and its followers see no
// power loss that did not happen.
bool RestartedOnRunningSmc(PowerContext& power)
{
    std::error_code ec;
    // The marker's existence is the whole message; its content is not read. symlink_status does
    // not follow links, so a dangling link counts too, and the error_code overload keeps a failed
    // lookup from throwing.
    if (!std::filesystem::exists(
            std::filesystem::symlink_status(startUpDoneMarker, ec)))
    {
        return false;
    }
    POWER_CONSOLE(INFO) << "bootwright restarted on a running SMC: warm start, "
                           "no SMC reset and no power step";
    power.restartedOnRunningSmc = true;
    power.ubbFpgaConfigured = true;
    power.standbyOn = true;
    power.baseOn = CheckResetPowerGood(power);
    return true;
}

// A run killed mid-write leaves its temporaries in the folders it writes
// (an image-sized one in the store, a half-copied VR bundle folder), and no
// later run would look at them again: they go before anything writes there.
void RemoveLeftoversOfKilledRuns()
{
    const std::string store = imageStoreRoot;
    const std::string folders[] = {
        store + "/A",
        store + "/B",
        store + "/A/vr-bundle",
        store + "/B/vr-bundle",
        retimerImagesFolder,
        std::filesystem::path(retimerImagesFolder).parent_path(),
        std::filesystem::path(startUpDoneMarker).parent_path(),
    };
    for (const auto& folder : folders)
    {
        if (const int n = common::removeLeftoverTemporariesIn(folder); n > 0)
        {
            POWER_CONSOLE(INFO)
                << "Removed " << n << " leftover temporaries in " << folder;
        }
    }
}

void LeaveStartUpDoneMarker()
{
    std::error_code ec;
    std::filesystem::create_directories(
        std::filesystem::path(startUpDoneMarker).parent_path(), ec);
    // A failure is logged and the boot goes on; without a marker, the next start has to recognise
    // a running board by its power good signals. An error from create_directories is not checked,
    // since the write then fails and reports it.
    const int error = common::writeFileAtomic(startUpDoneMarker, "");
    if (error != 0)
    {
        POWER_CONSOLE(ERR) << "Cannot write " << startUpDoneMarker << ": "
                           << std::strerror(error);
    }
}

} // namespace

std::vector<std::string> BootTimeTable(
    double standbySeconds,
    const std::map<std::string, double>& verificationTimes,
    double secureBootSeconds, double baseSeconds)
{
    const std::string rule(68, '-');
    std::vector<std::string> lines{
        rule,
        "|" + std::string(29, ' ') + "Boot  Time" + std::string(27, ' ') + "|",
        rule,
        "*** StandBy Power On took " + seconds(standbySeconds) + " sec ***",
    };
    // A std::map iterates in key order, so components are listed by name and not in the order they
    // were verified.
    for (const auto& [name, time] : verificationTimes)
    {
        lines.push_back("*** The Component - " + name + " verification took " +
                        seconds(time) + " sec ***");
    }
    lines.push_back("*** Total Secure Boot Verification took " +
                    seconds(secureBootSeconds) + " sec ***");
    lines.push_back("*** Base Power On took " + seconds(baseSeconds) +
                    "sec *** ");
    return lines;
}

// Does not return: it ends in baseCycle or in stopForever. Leftovers are removed before any thread
// is started, and the restart state is settled before the D-Bus thread can publish it.
void RunBoot(sem_t* bootCriticalSection)
{
    const TimePoint t0 = common::time::steadyNow();
    // Static because the detached threads keep a pointer or reference to it beyond any scope here.
    static PowerContext power;
    RemoveLeftoversOfKilledRuns();
    const bool restart = RestartedOnRunningSmc(power);
    std::thread(RunDbusService, &power).detach();
    const bool standbyOk = Stby_Pwr_on_Sqnc_1(power);
    // Without the marker, base power that is already good still makes this a warm start.
    const bool warmStart = restart || CheckResetPowerGood(power);
    // Not deleted: the loop and the copy thread use it by reference for as long as the process
    // runs.
    auto* service = new SecureBootService(bootCriticalSection, warmStart);
    UBBRailFlashProcess(*service);
    // A failed first standby sequence is acted on here, after UBBRailFlashProcess has run.
    if (!standbyOk || !SetHotswapSOALimits(power))
    {
        POWER_CONSOLE(ERR) << "Standby power sequence 1 error";
        // Must come before stopForever, because this thread will not get another chance to post
        // the semaphore.
        LeaveBootCriticalSection(bootCriticalSection);
        stopForever();
    }
    SecureBootFlow(*service, power);
    // From here on the secure boot is over (or marked finished): a restart
    // must not take the start for a boot of the SMC.
    LeaveStartUpDoneMarker();
    const TimePoint t1 = common::time::steadyNow();
    // Positional initialisation: the values must follow the order of the fields in Loop.
    Loop loop{power, *service, {}, {}, 0, 0, {}, 0};
    if (!warmStart)
    {
        CollectVerificationTimes(*service, loop.verificationTimes);
    }
    std::thread(PowerMonitor, std::ref(power)).detach();
    if (!Stby_Pwr_on_Sqnc_3(power))
    {
        POWER_CONSOLE(ERR) << "Standby power sequence 3 error";
        stopForever();
    }
    const TimePoint t2 = common::time::steadyNow();
    // Both times start at t0 and overlap: with t1 at 40 s and t2 at 45 s the table shows 45 for
    // standby and 40 for secure boot. They must not be added up.
    loop.standbySeconds = secondsBetween(t0, t2);
    // Runs in its own thread beside the first base power-on. std::ref is needed since std::async
    // copies its arguments.
    loop.copy = std::async(std::launch::async, CopyActiveToInactive,
                           std::ref(*service), bootCriticalSection);
    loop.secureBootSeconds = secondsBetween(t0, t1);
    baseCycle(loop);
}
