// linkwatchd on the simulated board with the daemons serving (run by
// bench_linkwatchd.sh inside serve-board without its own linkwatchd,
// unscaled clock).  The program starts linkwatchd itself and reports:
//   - base power on (bootwright's "On") to the first RETIMER_0_TEMP reading,
//     against 16 s + one set-up pass + one 5 s period;
//   - CPU time of the main thread (every sensor poll) per 5 s cycle,
//     against the floor of the I2C transfers it caused at 400 kHz and
//     1 MHz plus six bare sd-bus Gets;
//   - RETIMER_MAX_VR_TEMP's read against six bare Gets;
//   - jitter of the 5 s sensor period (RETIMER_0_TEMP's changes with a
//     ramping model) and of the 100 ms supervision sleep, against the
//     timers' 1 ms accuracy;
//   - linkwatchd's peak RSS.

#include "control_client.hpp"
#include "process.hpp"
#include "results.hpp"
#include "thread_cpu.hpp"
#include "time.hpp"
#include "vr_temperatures.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
using phosphor::retimer::vrSensors;
using phosphor::retimer::vrService;

double secondsSince(Clock::time_point t)
{
    // The steady clock cannot be set back or forward, so these spans hold even if the wall time is
    // changed during the run.
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Nanoseconds a thread has run, from its schedstat.
double runNs(int pid, int tid)
{
    // The first field of schedstat is the time spent on a CPU, and the main thread's tid equals
    // the pid. If the file cannot be opened the extraction leaves the 0 it started with, so
    // callers get 0 and not an error.
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" +
                     std::to_string(tid) + "/schedstat");
    double ns = 0;
    in >> ns;
    return ns;
}

long peakRssKb(int pid)
{
    // VmHWM is the kernel's high-water mark of resident memory, so one read late in the run covers
    // the whole life of the process.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
    {
        // rfind with position 0 is a prefix test. The number starts after the six characters of
        // the label; stol skips the blanks before it and stops at the unit.
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

// The Value changes of one sensor, each with its arrival time.
struct ValueWatch
{
    sd_bus* bus = nullptr;
    // Filled by onChange in order of arrival. main clears it once the settling cycle is over, so
    // that it then holds the measured window alone.
    std::vector<std::pair<Clock::time_point, double>> seen;

    // The match is tied to the bus connection, as no slot is kept, and it carries this object's
    // address. The object must therefore stay where it is until the destructor closes the
    // connection. The rule names a path and no sender.
    explicit ValueWatch(const std::string& path)
    {
        sd_bus_open_system(&bus);
        const std::string rule =
            "type='signal',interface='org.freedesktop.DBus.Properties',"
            "member='PropertiesChanged',path='" +
            path + "'";
        sd_bus_add_match(bus, nullptr, rule.c_str(), onChange, this);
    }
    ~ValueWatch()
    {
        sd_bus_flush_close_unref(bus);
    }
    // Runs inside sd_bus_process, on the thread that called runUntil, so seen needs no lock. A
    // PropertiesChanged body is an interface name, a dictionary of changed properties and a list
    // of invalidated names; only the first two are read.
    static int onChange(sd_bus_message* m, void* self, sd_bus_error*)
    {
        const char* iface = nullptr;
        sd_bus_message_read(m, "s", &iface);
        sd_bus_message_enter_container(m, 'a', "{sv}");
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0)
        {
            const char* name = nullptr;
            sd_bus_message_read(m, "s", &name);
            double v = NAN;
            if (std::string(name) == "Value" &&
                sd_bus_message_read(m, "v", "d", &v) >= 0)
            {
                // The time is taken when the signal is handled, not when it was sent, so runUntil
                // has to be running for it to be accurate. A NaN value is stored as well;
                // numberSeen passes over it.
                static_cast<ValueWatch*>(self)->seen.emplace_back(Clock::now(),
                                                                  v);
            }
            else
            {
                // The variant has to be consumed even when it is of no interest, or is not a
                // double: a dictionary entry can be left only once its contents have been read.
                sd_bus_message_skip(m, "v");
            }
            sd_bus_message_exit_container(m);
        }
        return 0;
    }
    // Processes signals until the deadline.
    void runUntil(Clock::time_point deadline)
    {
        while (Clock::now() < deadline)
        {
            // A positive result means that something was handled and more may be queued, so go
            // round again before sleeping.
            if (sd_bus_process(bus, nullptr) > 0)
                continue;
            // The deadline can pass between the loop's test and this subtraction. The clamp to 0
            // matters because a negative count cast to unsigned would become an enormous timeout.
            const auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(
                    deadline - Clock::now());
            sd_bus_wait(bus,
                        static_cast<uint64_t>(std::max<long>(left.count(), 0)));
        }
    }
    bool numberSeen() const
    {
        for (const auto& s : seen)
            if (!std::isnan(s.second))
                return true;
        return false;
    }
};

// Polls every 50 ms for up to 180 s. A failed call leaves status null, which counts as not on, so
// the service may still be starting when this is called. The caller's clock starts when this
// returns, hence up to about one poll interval after the real change.
bool waitForBasePowerOn(sd_bus* bus)
{
    const auto start = Clock::now();
    while (secondsSince(start) < 180)
    {
        char* status = nullptr;
        sd_bus_get_property_string(
            bus, "xyz.openbmc_project.Bootwright",
            "/xyz/openbmc_project/Bootwright",
            "xyz.openbmc_project.Bootwright.Power_Status", "BasePowerStatus",
            nullptr, &status);
        const bool on = status != nullptr && std::string(status) == "On";
        std::free(status);
        if (on)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Microseconds per round of six sequential Gets of the VR temperatures.
double sixGetsUs(sd_bus* bus, int rounds)
{
    // The Gets go out one after the other, each waiting for its reply. The result is per round and
    // not per Get: 200 rounds in 0.6 s give 3000 us.
    const auto start = Clock::now();
    for (int r = 0; r < rounds; ++r)
    {
        for (const char* path : vrSensors)
        {
            sd_bus_message* reply = nullptr;
            sd_bus_get_property(bus, vrService, path,
                                "xyz.openbmc_project.Sensor.Value", "Value",
                                nullptr, &reply, "d");
            // A failed Get leaves reply null, which unref accepts; its time still counts.
            sd_bus_message_unref(reply);
        }
    }
    return secondsSince(start) * 1e6 / rounds;
}

// Transactions with retimer n since the last clear, and the bits on the
// wire per transaction from the trace kept (a byte is 9 bit times, plus
// start and stop per message).
void i2cFloor(double& transactions, double& bits)
{
    transactions = 0;
    bits = 0;
    // Sums over the eight addresses 0x20 to 0x27.
    for (int n = 0; n < 8; ++n)
    {
        char address[8];
        std::snprintf(address, sizeof address, "0x%02x", 0x20 + n);
        const std::string where = std::string("trace 13 ") + address;
        // The span reply starts with the number of transactions, which can be larger than the
        // number of transfers still held in the trace.
        std::istringstream span(ubbsim::control(where + " span"));
        double count = 0;
        span >> count;
        const std::string trace = ubbsim::control(where);
        double traceBits = 0;
        double traced = 0;
        std::istringstream transfers(trace);
        std::string t;
        // Transfers are separated by semicolons and the messages within one by commas.
        while (std::getline(transfers, t, ';'))
        {
            ++traced;
            std::istringstream messages(t);
            std::string msg;
            while (std::getline(messages, msg, ','))
            {
                std::istringstream words(msg);
                std::string w;
                double bytes = 1; // the address
                words >> w;       // r or w
                // Each word after the direction is one byte, up to a word that starts with an
                // exclamation mark or is "pec". Two such words make 3 bytes with the address, so 3
                // * 9 + 2 = 29 bit times.
                while (words >> w && w[0] != '!' && w != "pec")
                    ++bytes;
                traceBits += bytes * 9 + 2;
            }
        }
        // The bits are scaled from the transfers kept to all that were counted: 100 kept transfers
        // of 5800 bits and a count of 250 give 14500 bits. An empty trace adds no bits, which
        // avoids dividing by zero.
        transactions += count;
        if (traced > 0)
            bits += count * traceBits / traced;
    }
}

// Call this right before a measured window; i2cFloor then reports only what happened since.
void clearTraces()
{
    for (int n = 0; n < 8; ++n)
    {
        char request[32];
        std::snprintf(request, sizeof request, "trace 13 0x%02x clear",
                      0x20 + n);
        ubbsim::control(request);
    }
}

// A timing error's p50 (p99, max), against the timers' 1 ms accuracy.
void addLatenessRow(const char* benchmark, const std::vector<double>& ms)
{
    bench::addResult(benchmark,
                     bench::format("%.3f ms (p99 %.3f, max %.3f)",
                                   bench::percentile(ms, 0.5),
                                   bench::percentile(ms, 0.99),
                                   bench::percentile(ms, 1.0)),
                     "1 ms timer accuracy", "", static_cast<int>(ms.size()));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: bench_linkwatchd LINKWATCHD [CYCLES]\n");
        return 2;
    }
    // The default of 12 cycles makes a measured window of 60 s.
    const int cycles = argc > 2 ? std::atoi(argv[2]) : 12;
    // Periods are found from the arrival of changed values, so the temperature has to keep moving
    // from one poll to the next.
    ubbsim::control("retimer 0 temp ramp 40 0.05");

    // Subscribed before linkwatchd is started, so its first reading cannot slip by. The same
    // connection serves for polling the power state.
    ValueWatch watch("/xyz/openbmc_project/sensors/temperature/RETIMER_0_TEMP");
    if (!waitForBasePowerOn(watch.bus))
    {
        std::fprintf(stderr, "base power never came on\n");
        return 1;
    }
    const auto started = Clock::now();
    const int pid = common::process::spawnDetached({argv[1]});
    if (pid < 0)
        return 1;
    // Runs in slices of 100 ms because numberSeen is checked only between them; the first reading
    // can thus be reported up to about 100 ms late. The wait ends after 120 s at the latest.
    while (!watch.numberSeen() && secondsSince(started) < 120)
        watch.runUntil(Clock::now() + std::chrono::milliseconds(100));
    const double firstReading = secondsSince(started);

    // Steady polling: one cycle to settle, then the measured window.
    watch.runUntil(Clock::now() + std::chrono::seconds(5));
    // Settling arrivals and transfers are dropped together, just before the CPU baseline is taken,
    // so that all three figures cover the same window.
    watch.seen.clear();
    clearTraces();
    const double mainBefore = runNs(pid, pid);
    const auto window = Clock::now();
    watch.runUntil(window + std::chrono::seconds(5) * cycles);
    // Taken as soon as the window closes, before the trace queries and bus calls below can add
    // work that is not part of steady polling.
    const double mainNs = runNs(pid, pid) - mainBefore;
    double transactions = 0;
    double bits = 0;
    i2cFloor(transactions, bits);

    std::vector<double> periodJitterMs;
    // Starts at 1 because n arrivals give n - 1 periods; with none or one the list stays empty.
    // Early and late count alike: gaps of 5003 ms and 4998 ms become 3 and 2.
    for (size_t i = 1; i < watch.seen.size(); ++i)
    {
        const double ms = std::chrono::duration<double, std::milli>(
                              watch.seen[i].first - watch.seen[i - 1].first)
                              .count();
        periodJitterMs.push_back(std::fabs(ms - 5000));
    }

    // A connection of its own, without the signal match that the watch's connection carries.
    sd_bus* bus = nullptr;
    sd_bus_open_system(&bus);
    const double getsUs = sixGetsUs(bus, 200);
    const auto vrStart = Clock::now();
    constexpr int vrRounds = 200;
    // The function is called in this process and its result is dropped; only the time per call
    // matters.
    for (int r = 0; r < vrRounds; ++r)
        phosphor::retimer::readRetimerMaxVrTemperature(8);
    const double vrUs = secondsSince(vrStart) * 1e6 / vrRounds;

    std::vector<double> tickLateMs;
    for (int i = 0; i < 100; ++i)
    {
        // Measures the sleep helper in this process: a sleep that takes 100.07 ms is recorded as
        // 0.07 ms late.
        const auto t = Clock::now();
        common::time::sleepFor(std::chrono::milliseconds(100));
        tickLateMs.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - t)
                .count() -
            100);
    }
    // Must come before the SIGTERM, since a process that has exited no longer has a VmHWM line.
    const long rssKb = peakRssKb(pid);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    sd_bus_flush_close_unref(bus);

    const double perCycle = cycles > 0 ? transactions / cycles : 0;
    const double bitsPerCycle = cycles > 0 ? bits / cycles : 0;
    std::printf(
        "base power on to first RETIMER_0_TEMP %6.2f s (16 s boot wait + "
        "one pass + at most one 5 s period: 22 s at most, the enable "
        "bit's delay inside the wait)\n",
        firstReading);
    std::printf("main thread CPU per 5 s cycle     %8.3f ms  (%d cycles)\n",
                mainNs / 1e6 / cycles, cycles);
    // A 400 kHz bus carries 400 bits in a millisecond, so dividing bit times by 400 gives
    // milliseconds: 4000 bits take 10 ms there and 4 ms at 1 MHz.
    std::printf("  I2C per cycle                   %8.1f transactions, %.0f "
                "bit times: %.3f ms at 400 kHz, %.3f ms at 1 MHz\n",
                perCycle, bitsPerCycle, bitsPerCycle / 400.0,
                bitsPerCycle / 1000.0);
    std::printf("  six bare sd-bus Gets            %8.3f ms\n", getsUs / 1000);
    std::printf("RETIMER_MAX_VR_TEMP read          %8.3f ms  (six bare Gets "
                "%.3f ms)\n",
                vrUs / 1000, getsUs / 1000);
    std::printf("sensor period jitter              p50 %.2f ms  p99 %.2f ms  "
                "max %.2f ms  (%zu periods; timer accuracy 1 ms)\n",
                bench::percentile(periodJitterMs, 0.5),
                bench::percentile(periodJitterMs, 0.99),
                bench::percentile(periodJitterMs, 1.0), periodJitterMs.size());
    std::printf("100 ms supervision sleep, late by p50 %.3f ms  p99 %.3f ms  "
                "max %.3f ms\n",
                bench::percentile(tickLateMs, 0.5),
                bench::percentile(tickLateMs, 0.99),
                bench::percentile(tickLateMs, 1.0));
    std::printf("linkwatchd peak RSS               %8ld kB\n", rssKb);
    bench::addResult("linkwatchd base power on to first reading",
                     bench::format("%.2f s", firstReading), "", "", 1);
    bench::addResult("linkwatchd main thread CPU per 5 s cycle",
                     bench::format("%.3f ms", mainNs / 1e6 / cycles),
                     bench::format("%.3f ms I2C at 1 MHz + %.3f ms six Gets",
                                   bitsPerCycle / 1000.0, getsUs / 1000),
                     "", cycles);
    bench::addResult(
        "RETIMER_MAX_VR_TEMP read", bench::format("%.3f ms", vrUs / 1000),
        bench::format("%.3f ms six Gets", getsUs / 1000), "", vrRounds);
    addLatenessRow("linkwatchd sensor period jitter", periodJitterMs);
    addLatenessRow("100 ms supervision sleep, late by", tickLateMs);
    bench::addResult("linkwatchd peak RSS", bench::format("%ld kB", rssKb), "",
                     "", 1);
    return 0;
}
