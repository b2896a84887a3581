// The OAM VR rounds of one OAM cycle, in process on the simulated board at
// the unscaled clock (run by bench_oam_vr_cycle.sh inside board-env): eight
// booted OAMs, every rail of the board image's OAM VR list, the VR status
// service serving, bootwright's two answers from a stand-in on the bus.
//   - the cycle's wall time (pollOamVrs for OAM 0..7, each round ending
//     with its sensor pass) and the thread's CPU time against the 1 s
//     period, and against the bus-2 floor: the bit times of the cycle's
//     own transactions on a 100 kHz (and 400 kHz) bus, taken from the
//     board's traces;
//   - transfers on bus 2 and sideband calls per cycle (the board's counts);
//   - the distribution of the bus hold times against the 300 ms limit,
//     each acquire -> release timed here around the sideband calls
//     (linked with --wrap), checked against the daemon's longest hold, and
//     the share of them that would cross the limit at smaller time scales.

#include "viruzavo64.h"

#include "control_client.hpp"
#include "oam_boot.hpp"
#include "property_service.hpp"
#include "queries.hpp"
#include "reading_store.hpp"
#include "results.hpp"
#include "sensor_config.hpp"
#include "thread_cpu.hpp"
#include "vr/oam_vr_round.hpp"
#include "vr/vr_bus_ctrl.hpp"
#include "vr/vr_info.hpp"
#include "vr/vr_status_service.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
using sensorwatchd::oamCount;

constexpr int vrBus = 2;
constexpr double periodS = 1.0;
constexpr double holdLimitMs = sensorwatchd::vrBusHoldThresholdMs;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- hold times, seen at the sideband calls ----------------------------
// A hold starts at an acquire's first request and ends at the release call,
// which follows the release's status read at once; an acquire whose grant
// is not confirmed ends its hold unreleased.

struct HoldClock
{
    std::mutex lock;
    std::array<Clock::time_point, oamCount> start{};
    std::array<bool, oamCount> holding{};
    std::array<bool, oamCount> confirmed{};
    std::vector<double> holdsMs;
    double sidebandS = 0; // spent in the three calls
    int refusals = 0;
    int unconfirmed = 0;
};

HoldClock holdClock;

} // namespace

namespace
{

// Adds the call's duration to the sideband time when it goes out of scope.
struct SidebandTimer
{
    Clock::time_point start = Clock::now();
    ~SidebandTimer()
    {
        const double s = secondsSince(start);
        std::lock_guard guard(holdClock.lock);
        holdClock.sidebandS += s;
    }
};

} // namespace

extern "C"
{
    int __real_request_i2c_bus_ctrl(uint8_t oam);
    int __real_get_i2c_bus_ctrl_status(uint8_t oam, uint8_t* status);
    int __real_release_i2c_bus_ctrl(uint8_t oam);

    int __wrap_request_i2c_bus_ctrl(uint8_t oam)
    {
        if (oam < oamCount)
        {
            std::lock_guard guard(holdClock.lock);
            if (!holdClock.holding[oam])
            {
                holdClock.holding[oam] = true;
                holdClock.confirmed[oam] = false;
                holdClock.start[oam] = Clock::now();
            }
        }
        int r = 0;
        {
            SidebandTimer timer;
            r = __real_request_i2c_bus_ctrl(oam);
        }
        if (r != 0 && oam < oamCount)
        {
            std::lock_guard guard(holdClock.lock);
            ++holdClock.refusals;
        }
        return r;
    }

    int __wrap_get_i2c_bus_ctrl_status(uint8_t oam, uint8_t* status)
    {
        int r = 0;
        {
            SidebandTimer timer;
            r = __real_get_i2c_bus_ctrl_status(oam, status);
        }
        if (oam < oamCount)
        {
            std::lock_guard guard(holdClock.lock);
            // The first read after the requests confirms the grant.
            if (holdClock.holding[oam] && !holdClock.confirmed[oam])
            {
                holdClock.confirmed[oam] = true;
                if (r != 0 || *status != 2)
                {
                    holdClock.holding[oam] = false;
                    ++holdClock.unconfirmed;
                }
            }
        }
        return r;
    }

    int __wrap_release_i2c_bus_ctrl(uint8_t oam)
    {
        if (oam < oamCount)
        {
            std::lock_guard guard(holdClock.lock);
            if (holdClock.holding[oam])
            {
                holdClock.holdsMs.push_back(
                    std::chrono::duration<double, std::milli>(
                        Clock::now() - holdClock.start[oam])
                        .count());
                holdClock.holding[oam] = false;
            }
        }
        SidebandTimer timer;
        return __real_release_i2c_bus_ctrl(oam);
    }
}

namespace
{

// ---- the board's records ------------------------------------------------

std::string value(const std::string& reply)
{
    return reply.rfind("ok", 0) == 0 ? reply.substr(reply.size() > 2 ? 3 : 2)
                                     : reply;
}

// Bit times of one traced transaction ("w 08 01, r cf pec 5a"): a start or
// repeated start, the address byte and each data byte with their
// acknowledge bits, the PEC byte, a stop.
double transactionBits(const std::string& transaction)
{
    double bits = 1; // stop
    std::istringstream messages(transaction);
    std::string message;
    while (std::getline(messages, message, ','))
    {
        std::istringstream words(message);
        std::string word;
        words >> word; // w, r or r[N]
        double bytes = 0;
        if (word.rfind("r[", 0) == 0)
        {
            bytes = std::atof(word.c_str() + 2);
        }
        while (words >> word)
        {
            if (word == "pec")
            {
                bytes += 1;
                words >> word;
            }
            else if (word[0] != '!')
            {
                bytes += 1;
            }
        }
        bits += 1 + 9 + 9 * bytes;
    }
    return bits;
}

struct BusCount
{
    long transactions = 0;
    double bits = 0;
    bool complete = true; // every transaction's bytes were in the traces

    BusCount& operator+=(const BusCount& other)
    {
        transactions += other.transactions;
        bits += other.bits;
        complete = complete && other.complete;
        return *this;
    }
};

void clearBusTraces(ubbsim::ControlSession& board)
{
    for (unsigned a = 0; a < 0x80; ++a)
    {
        board.request("trace " + std::to_string(vrBus) + " " +
                      std::to_string(a) + " clear");
    }
}

// Transactions on bus 2 since the traces were cleared; with bits, also
// their bit times (each address keeps its latest 256 transactions).
BusCount countBus(ubbsim::ControlSession& board, bool bits)
{
    BusCount count;
    for (unsigned a = 0; a < 0x80; ++a)
    {
        const std::string at =
            "trace " + std::to_string(vrBus) + " " + std::to_string(a);
        std::istringstream span(value(board.request(at + " span")));
        long n = 0;
        span >> n;
        count.transactions += n;
        if (!bits || n == 0)
        {
            continue;
        }
        const std::string trace = value(board.request(at));
        long seen = 0;
        size_t from = 0;
        while (from < trace.size())
        {
            size_t end = trace.find("; ", from);
            end = end == std::string::npos ? trace.size() : end;
            count.bits += transactionBits(trace.substr(from, end - from));
            ++seen;
            from = end + 2;
        }
        count.complete = count.complete && seen == n;
    }
    return count;
}

// Sideband calls by name, summed over the eight GPU models.
std::map<std::string, long> sidebandCalls()
{
    std::map<std::string, long> calls;
    for (unsigned n = 0; n < oamCount; ++n)
    {
        std::istringstream words(
            ubbsim::control("gpu " + std::to_string(n) + " calls"));
        std::string word;
        while (words >> word)
        {
            const auto eq = word.find('=');
            if (eq != std::string::npos)
            {
                calls[word.substr(0, eq)] += std::stol(word.substr(eq + 1));
            }
        }
    }
    return calls;
}

// The board model's own view of the holds: the longest of any OAM
// (granted -> released) since the board started, and the transfers to an
// OAM's VRs without its hand-over since the last clear.
struct BoardHolds
{
    long longestMs = 0;
    long violations = 0;
};

BoardHolds boardHolds()
{
    BoardHolds holds;
    for (unsigned n = 0; n < oamCount; ++n)
    {
        std::istringstream words(
            ubbsim::control("gpu " + std::to_string(n) + " vrbus"));
        std::string word;
        while (words >> word)
        {
            if (word.rfind("longest_ms=", 0) == 0)
            {
                holds.longestMs =
                    std::max(holds.longestMs, std::stol(word.substr(11)));
            }
            else if (word.rfind("violations=", 0) == 0)
            {
                holds.violations += std::stol(word.substr(11));
            }
        }
    }
    return holds;
}

// User and system CPU time of the calling thread; the system time holds
// the kernel's side of every I2C ioctl, which on this board is a round trip
// to the simulator through FUSE.
struct ThreadCpu
{
    double userS = 0;
    double systemS = 0;
};

ThreadCpu threadCpu()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    const auto s = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) +
               static_cast<double>(t.tv_usec) / 1e6;
    };
    return {s(usage.ru_utime), s(usage.ru_stime)};
}

// ---- the board situation ------------------------------------------------

std::string imageOamList()
{
    const char* source = std::getenv("UBB_SOURCE_DIR");
    std::ifstream in(
        std::string(source ? source : ".") +
        "/sim/env/ro-image/var/lib/images/A/vr-bundle/OAMVRx1/vr_config.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Eight booted OAMs on their mux channels, the image's VR list for each,
// base power on, the VR status service serving.
bool eightBootedOams(sensorwatchd::PropertyService& bootwright)
{
    using namespace sensorwatchd;
    using Service = sensorwatchd::PropertyService;
    bootwright.set(bootwrightPath, "BasePowerStatus", Service::text("On"));
    bootwright.set(vrInfoPath, "HW_DESIGN", Service::text("1"));
    VrInfoLists lists;
    const std::string text = imageOamList();
    for (auto& list : lists.oam)
    {
        if (!parseVrConfigText(list, text, "vr_config.json", false))
        {
            std::printf("the image's OAM VR list cannot be read\n");
            return false;
        }
    }
    publishVrInfo(lists);
    sensorConfigs.publish({});
    ubbsim::control("reg set 3 0x56 0x10 0x02"); // mux out of reset
    ubbsim::control("reg force 3 0x56 0x61 0xff 0xff");
    base_pwr_status = 1;
    for (unsigned n = 0; n < oamCount; ++n)
    {
        ubbsim::control("gpu " + std::to_string(n) + " fault clear");
        ubbsim::control("gpu " + std::to_string(n) + " set boot_delay_ms 0");
        oam_not_booted[n] = 0;
        IBC_VR_CURRENT_multipler[n] = 1.0;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (unsigned n = 0; n < oamCount; ++n)
    {
        while (!checkOamBooted(static_cast<uint8_t>(n)))
        {
            if (Clock::now() > deadline)
            {
                std::printf("OAM %u does not boot\n", n);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    std::thread(CreateOamVrStatusDbusInterface).detach();
    while (!DbusInterfaceCreated.load(std::memory_order_acquire))
    {
        if (Clock::now() > deadline)
        {
            std::printf("the VR status service did not start\n");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

struct Cycle
{
    double wallS;
    double userS;
    double systemS;
    double sidebandS;
};

double sidebandSeconds()
{
    std::lock_guard guard(holdClock.lock);
    return holdClock.sidebandS;
}

Cycle oamCycle(sensorwatchd::I2cDevice& vrDevice,
               sensorwatchd::I2cDevice& boardDevice)
{
    int status = 0;
    const ThreadCpu cpu0 = threadCpu();
    const double sideband0 = sidebandSeconds();
    const auto start = Clock::now();
    for (uint8_t n = 0; n < oamCount; ++n)
    {
        sensorwatchd::pollOamVrs(&status, vrDevice, boardDevice, n);
    }
    const double wall = secondsSince(start);
    const ThreadCpu cpu1 = threadCpu();
    return {wall, cpu1.userS - cpu0.userS, cpu1.systemS - cpu0.systemS,
            sidebandSeconds() - sideband0};
}

// The rows of the results table: the cycle's wall time against the bus-2
// floor at both speeds, the thread's user CPU, and the bus holds.
void addCycleRows(const std::vector<double>& wall,
                  const std::vector<double>& user, double floor100,
                  double floor400, const std::vector<double>& holds,
                  long overLimit)
{
    const int cycles = static_cast<int>(wall.size());
    for (const auto& [speed, floor] :
         {std::pair{"100 kHz", floor100}, std::pair{"400 kHz", floor400}})
    {
        bench::addResult(
            bench::format("OAM VR cycle wall time, bus 2 at %s", speed),
            bench::spread(wall, 1e3, "ms", 1),
            bench::format("%.1f ms", floor * 1e3),
            bench::spread(wall, 1 / floor, "", 3), cycles);
    }
    bench::addResult("OAM VR cycle user CPU", bench::spread(user, 1e3, "ms", 1),
                     "", "", cycles);
    bench::addResult(
        bench::format("OAM VR bus hold (limit %.0f ms)", holdLimitMs),
        bench::format("max %.2f ms (p50 %.2f, %ld over)",
                      bench::percentile(holds, 1.0),
                      bench::percentile(holds, 0.5), overLimit),
        "", "", static_cast<int>(holds.size()));
}

int run(int cycles)
{
    sensorwatchd::PropertyService bootwright{sensorwatchd::bootwrightService};
    if (!eightBootedOams(bootwright))
    {
        return 1;
    }
    int status = 0;
    sensorwatchd::I2cDevice vrDevice{vrBus};
    sensorwatchd::I2cDevice boardDevice{3};
    vrDevice.OpenDevice(&status);
    boardDevice.OpenDevice(&status);
    if (status != 0)
    {
        std::printf("the board's I2C devices cannot be opened\n");
        return 1;
    }
    ubbsim::ControlSession board;

    oamCycle(vrDevice, boardDevice); // first round: seeds, publishes
    // One cycle with every transaction traced, for the bit times; then
    // each OAM's sensor pass alone, for the share of the readings.
    clearBusTraces(board);
    BusCount wire;
    BusCount readings;
    for (uint8_t n = 0; n < oamCount; ++n)
    {
        sensorwatchd::pollOamVrs(&status, vrDevice, boardDevice, n);
        wire += countBus(board, true);
        clearBusTraces(board);
        int mux = 0;
        sensorwatchd::selectVrMuxChannel(&status, vrDevice, n, &mux);
        sensorwatchd::pollOamVrSensors(&status, vrDevice, boardDevice, n, &mux);
        readings += countBus(board, true);
        clearBusTraces(board);
    }
    readings.transactions -= oamCount; // the mux writes above

    for (unsigned n = 0; n < oamCount; ++n)
    {
        ubbsim::control("gpu " + std::to_string(n) + " calls clear");
        ubbsim::control("gpu " + std::to_string(n) + " vrbus clear");
    }
    {
        std::lock_guard guard(holdClock.lock);
        holdClock.holdsMs.clear();
        holdClock.refusals = holdClock.unconfirmed = 0;
    }
    std::vector<double> wall;
    std::vector<double> user;
    std::vector<double> system;
    std::vector<double> sideband;
    for (int i = 0; i < cycles; ++i)
    {
        const Cycle c = oamCycle(vrDevice, boardDevice);
        wall.push_back(c.wallS);
        user.push_back(c.userS);
        system.push_back(c.systemS);
        sideband.push_back(c.sidebandS);
    }
    const long transfers = countBus(board, false).transactions;
    const auto calls = sidebandCalls();
    long callsTotal = 0;
    for (const auto& [name, count] : calls)
    {
        callsTotal += count;
    }
    std::vector<double> holds;
    int refusals = 0;
    int unconfirmed = 0;
    {
        std::lock_guard guard(holdClock.lock);
        holds = holdClock.holdsMs;
        refusals = holdClock.refusals;
        unconfirmed = holdClock.unconfirmed;
    }
    long overLimit = 0;
    for (double h : holds)
    {
        overLimit += h > holdLimitMs ? 1 : 0;
    }

    const double p50 = bench::percentile(wall, 0.5);
    const double floor100 = wire.bits / 100e3;
    const double floor400 = wire.bits / 400e3;
    const double rails = static_cast<double>(oamCount) * 18;
    std::printf("OAM VR cycle (8 OAMs, %d cycles, unscaled clock)\n", cycles);
    std::printf("  wall time          p50 %8.1f ms  max %8.1f ms  "
                "p50/period %.3f\n",
                p50 * 1e3, bench::percentile(wall, 1.0) * 1e3, p50 / periodS);
    std::printf("  CPU of the thread  p50 user %6.1f ms (%.1f%% of the "
                "period), system %6.1f ms (the I2C ioctls through FUSE)\n",
                bench::percentile(user, 0.5) * 1e3,
                bench::percentile(user, 0.5) / periodS * 100,
                bench::percentile(system, 0.5) * 1e3);
    std::printf("  in bus-control sideband calls  p50 %6.1f ms\n",
                bench::percentile(sideband, 0.5) * 1e3);
    std::printf("  bus-2 floor        %.0f bit times in %ld transactions%s\n",
                wire.bits, wire.transactions,
                wire.complete ? "" : " (traces cut short: bits too low)");
    std::printf("    at 100 kHz       %8.1f ms  wall/floor %.3f  "
                "floor/period %.3f\n",
                floor100 * 1e3, p50 / floor100, floor100 / periodS);
    std::printf("    at 400 kHz       %8.1f ms  wall/floor %.3f  "
                "floor/period %.3f\n",
                floor400 * 1e3, p50 / floor400, floor400 / periodS);
    std::printf("  transfers / cycle  %8.1f  (%.1f per rail: readings %.1f, "
                "status and mux %.1f)\n",
                static_cast<double>(transfers) / cycles,
                static_cast<double>(transfers) / cycles / rails,
                static_cast<double>(readings.transactions) / rails,
                static_cast<double>(wire.transactions - readings.transactions) /
                    rails);
    std::printf("  sideband / cycle   %8.1f calls:",
                static_cast<double>(callsTotal) / cycles);
    for (const auto& [name, count] : calls)
    {
        std::printf(" %s=%.1f", name.c_str(),
                    static_cast<double>(count) / cycles);
    }
    std::printf("\n");
    std::printf("Bus holds (%zu, %.1f per cycle; %d refused requests, %d "
                "unconfirmed grants)\n",
                holds.size(), static_cast<double>(holds.size()) / cycles,
                refusals, unconfirmed);
    std::printf("  p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms  against %.0f ms: "
                "max/limit %.3f, %ld over\n",
                bench::percentile(holds, 0.5), bench::percentile(holds, 0.99),
                bench::percentile(holds, 1.0), holdLimitMs,
                bench::percentile(holds, 1.0) / holdLimitMs, overLimit);
    // The limit is on the scaled clock: under a time scale s these same real
    // holds meet a limit of 300 ms * s.
    std::printf("  share over the limit if scaled:");
    for (double scale : {0.02, 0.05, 0.1, 0.2, 0.5})
    {
        long over = 0;
        for (double h : holds)
        {
            over += h > holdLimitMs * scale ? 1 : 0;
        }
        std::printf(" %.2f: %.1f%%", scale,
                    holds.empty() ? 0.0
                                  : 100.0 * static_cast<double>(over) /
                                        static_cast<double>(holds.size()));
    }
    std::printf("\n");
    const BoardHolds model = boardHolds();
    std::printf("  since start: the daemon's longest hold %u ms, the board "
                "model's %ld ms; %ld arbitration violations in the cycles\n",
                sensorwatchd::vrBusLongestHoldMs(), model.longestMs,
                model.violations);
    addCycleRows(wall, user, floor100, floor400, holds, overLimit);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int rc = run(cycles);
    std::fflush(stdout);
    // The VR status service's thread runs until the process ends.
    ::_exit(rc);
}
