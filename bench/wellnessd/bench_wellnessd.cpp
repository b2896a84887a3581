// wellnessd on the simulated board (run by bench_wellnessd.sh inside
// serve-board, unscaled clock, the sensor table stand-in serving every
// sensor and VR status object):
//   - CPU time of the OAMHealth_Task thread per round (8 x 86 GetAll)
//     against a floor measured here: 688 bare sd-bus GetAll round trips
//     to the same peer;
//   - the period of OAMHealth_Task (4 s after each round) and of
//     VNICPing_Task (5 s after each ping), p50/p99/max of the intervals
//     between starts, next to the round time;
//   - read latency of UBB_FPGA_version and ConsolidatedhealthofUBB against
//     the bus time of their I2C transfers at 400 kHz (9 bit times a byte);
//   - wellnessd's peak resident set.

#include "control_client.hpp"
#include "results.hpp"
#include "state.hpp"
#include "thread_cpu.hpp"

#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
const std::string sensors = "/xyz/openbmc_project/sensors/";

struct Call
{
    std::string service;
    std::string path;
    std::string interface;
};

// The 18 VR status objects and 68 sensors of each OAM, as a round reads
// them.
std::vector<Call> roundCalls()
{
    std::vector<Call> calls;
    for (unsigned n = 0; n < wellnessd::oamCount; ++n)
    {
        for (const auto& path : wellnessd::statusPathsOf(n))
        {
            calls.push_back({"xyz.openbmc_project.VRMon", path,
                             "xyz.openbmc_project.VRMon.Status"});
        }
        for (const auto& path : wellnessd::sensorPathsOf(n))
        {
            calls.push_back({"xyz.openbmc_project.VorelMon", path,
                             "xyz.openbmc_project.Sensor.Value"});
        }
    }
    return calls;
}

// CPU seconds of pid's thread called name; -1 when it has none.
double threadCpuSeconds(int pid, const std::string& name)
{
    const long ticks = bench::threadTicks(pid, name);
    return ticks < 0 ? -1
                     : static_cast<double>(ticks) /
                           static_cast<double>(sysconf(_SC_CLK_TCK));
}

double threadCpuNow()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) +
           static_cast<double>(ts.tv_nsec) * 1e-9;
}

unsigned getAllCount(sd_bus* bus, const std::string& path)
{
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    unsigned count = 0;
    if (sd_bus_call_method(bus, "xyz.openbmc_project.VRMon",
                           "/xyz/openbmc_project/SensorTable",
                           "xyz.openbmc_project.SensorTable", "GetAllCount",
                           &error, &reply, "s", path.c_str()) >= 0)
    {
        sd_bus_message_read(reply, "u", &count);
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return count;
}

unsigned pingRuns()
{
    try
    {
        std::istringstream in(ubbsim::control("tool ping get"));
        unsigned status = 0, runs = 0;
        in >> status >> runs;
        return runs;
    }
    catch (const std::exception&)
    {
        return 0;
    }
}

std::vector<double> intervals(const std::vector<double>& starts)
{
    std::vector<double> out;
    for (size_t i = 1; i < starts.size(); ++i)
        out.push_back(starts[i] - starts[i - 1]);
    return out;
}

constexpr int latencyReads = 100;

// Median wall time of one property read of wellnessd, in ms.
double readLatency(sd_bus* bus, const char* object, const char* property,
                   char type)
{
    std::vector<double> ms;
    for (int i = 0; i < latencyReads; ++i)
    {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const auto t0 = Clock::now();
        if (type == 'u')
        {
            uint32_t v = 0;
            sd_bus_get_property_trivial(bus, "xyz.openbmc_project.wellnessd",
                                        (sensors + object).c_str(),
                                        "xyz.openbmc_project.DbusIntf",
                                        property, &error, 'u', &v);
        }
        ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - t0)
                .count());
        sd_bus_error_free(&error);
    }
    return bench::percentile(ms, 0.5);
}

long peakRssKb(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf(stderr, "usage: bench_wellnessd PID WINDOW_SECONDS\n");
        return 2;
    }
    const int pid = std::atoi(argv[1]);
    const double window = std::atof(argv[2]);
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0)
        return 1;

    // The floor: 688 bare GetAll round trips to the same peer.
    const auto calls = roundCalls();
    const double cpu0 = threadCpuNow();
    const auto wall0 = Clock::now();
    for (const auto& c : calls)
    {
        sd_bus_message* reply = nullptr;
        sd_bus_call_method(bus, c.service.c_str(), c.path.c_str(),
                           "org.freedesktop.DBus.Properties", "GetAll", nullptr,
                           &reply, "s", c.interface.c_str());
        sd_bus_message_unref(reply);
    }
    const double floorCpu = threadCpuNow() - cpu0;
    const double floorWall =
        std::chrono::duration<double>(Clock::now() - wall0).count();

    // Round starts and ends, ping starts, over the window.
    const std::string first = sensors + "status/OAM_0_04_HBM_B_VR_STATUS";
    const std::string last = sensors + "current/OAM_7_VDDCR_VDD1_VR_CURRENT";
    std::vector<double> roundStarts, roundEnds, pingStarts;
    unsigned firstSeen = getAllCount(bus, first);
    unsigned lastSeen = getAllCount(bus, last);
    unsigned pings = pingRuns();
    const double cpuStart = threadCpuSeconds(pid, "OAMHealth_Task");
    const auto begin = Clock::now();
    auto now = [&] {
        return std::chrono::duration<double>(Clock::now() - begin).count();
    };
    while (now() < window)
    {
        const unsigned f = getAllCount(bus, first);
        const unsigned l = getAllCount(bus, last);
        const unsigned p = pingRuns();
        if (f != firstSeen)
            roundStarts.push_back(now());
        if (l != lastSeen)
            roundEnds.push_back(now());
        if (p != pings)
            pingStarts.push_back(now());
        firstSeen = f;
        lastSeen = l;
        pings = p;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double cpuPerRound =
        (threadCpuSeconds(pid, "OAMHealth_Task") - cpuStart) /
        std::max<size_t>(1, roundEnds.size());
    std::vector<double> roundTimes;
    for (double end : roundEnds)
    {
        double start = -1;
        for (double s : roundStarts)
            if (s <= end)
                start = s;
        if (start >= 0)
            roundTimes.push_back(end - start);
    }

    const double fpga =
        readLatency(bus, "UBB_FPGA_version", "UBB_FPGA_version", 'u');
    const double health =
        readLatency(bus, "SYSTEM_HEALTH", "ConsolidatedhealthofUBB", 'u');
    // Bus time at 400 kHz, 9 bit times a byte: the block read is address,
    // register, address and 4 data bytes; the consolidated check makes five
    // one-byte reads (address, register, address, data) and a base-power
    // D-Bus read besides.
    const double fpgaBus = 7 * 9 / 400e3 * 1e3;
    const double healthBus = 5 * 4 * 9 / 400e3 * 1e3;

    const auto rounds = intervals(roundStarts);
    const auto pingGaps = intervals(pingStarts);
    std::printf("OAM health round: %zu rounds in %.0f s\n", roundEnds.size(),
                window);
    std::printf("  CPU per round     %8.1f ms  (floor: 688 bare GetAll %.1f ms "
                "CPU, %.1f ms wall; ratio %.2f)\n",
                cpuPerRound * 1e3, floorCpu * 1e3, floorWall * 1e3,
                floorCpu > 0 ? cpuPerRound / floorCpu : 0);
    std::printf("  round time        %8.1f ms p50, %.1f ms max\n",
                bench::percentile(roundTimes, 0.5) * 1e3,
                bench::percentile(roundTimes, 1.0) * 1e3);
    std::printf("  period            %8.3f s p50, %.3f s p99, %.3f s max "
                "(4 s + round time)\n",
                bench::percentile(rounds, 0.5), bench::percentile(rounds, 0.99),
                bench::percentile(rounds, 1.0));
    std::printf("VNIC ping period    %8.3f s p50, %.3f s p99, %.3f s max "
                "(5 s + the ping, %zu pings)\n",
                bench::percentile(pingGaps, 0.5),
                bench::percentile(pingGaps, 0.99),
                bench::percentile(pingGaps, 1.0), pingStarts.size());
    std::printf("UBB_FPGA_version read        %6.2f ms p50 (bus time %.2f ms, "
                "ratio %.1f)\n",
                fpga, fpgaBus, fpga / fpgaBus);
    std::printf("ConsolidatedhealthofUBB read %6.2f ms p50 (bus time %.2f ms, "
                "ratio %.1f)\n",
                health, healthBus, health / healthBus);
    std::printf("wellnessd peak RSS %ld kB\n", peakRssKb(pid));

    const int roundCount = static_cast<int>(roundEnds.size());
    bench::addResult(
        "OAMHealth_Task CPU per round",
        bench::format("%.1f ms", cpuPerRound * 1e3),
        bench::format("%.1f ms (688 bare GetAll)", floorCpu * 1e3),
        floorCpu > 0 ? bench::format("%.2f", cpuPerRound / floorCpu) : "",
        roundCount);
    bench::addResult("OAM health round time",
                     bench::spread(roundTimes, 1e3, "ms", 1), "", "",
                     static_cast<int>(roundTimes.size()));
    for (const auto& [name, ms, busMs] :
         {std::tuple{"UBB_FPGA_version read", fpga, fpgaBus},
          std::tuple{"ConsolidatedhealthofUBB read", health, healthBus}})
    {
        bench::addResult(name, bench::format("%.2f ms", ms),
                         bench::format("%.2f ms (bus at 400 kHz)", busMs),
                         bench::format("%.1f", ms / busMs), latencyReads);
    }
    sd_bus_unref(bus);
    return 0;
}
