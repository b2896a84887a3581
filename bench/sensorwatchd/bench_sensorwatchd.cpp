// sensorwatchd's OAM polling on the simulated board with eight booted OAMs
// (run by bench_sensorwatchd.sh inside serve-board, unscaled clock):
//   - CPU time of the OAM_Task thread per cycle, against its 1 s period;
//   - cycle-start jitter: deviation of the cycle-to-cycle interval from
//     the 1 s sleep (p50/p99), from the GPU model's call times;
//   - one cycle's sideband time (interval - 1 s) against a floor measured
//     here: the same calls from a bare client of the stand-in, plus the
//     eight board power reads at 100 and 400 kHz (57 bit times each).

#include "viruzavo64.h"

#include "control_client.hpp"
#include "results.hpp"
#include "thread_cpu.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
constexpr int oams = 8;
constexpr double boardPowerBits = 57;

// The calls of one steady cycle per OAM: three boot checks, energy, HBM
// and the six inband pushes.
void cycleCalls()
{
    for (uint8_t n = 0; n < oams; ++n)
    {
        uint8_t message[8];
        for (int i = 0; i < 3; ++i)
            read_quolt_kr0_msg(n, message);
        uint64_t e = 0, t = 0;
        get_energy_accum_with_timestamp(n, &e, &t);
        float hbm = 0;
        read_dravik_max_hbm_temp(n, &hbm);
        for (uint8_t item = 0; item < 6; ++item)
            push_system_sensor_data(n, {4, item, 0});
    }
}

std::vector<double> callTimes()
{
    std::istringstream in(
        ubbsim::control("gpu 0 calltimes get_energy_accum_with_timestamp"));
    std::vector<double> t;
    double v = 0;
    while (in >> v)
        t.push_back(v / 1e9);
    return t;
}

} // namespace

int main(int argc, char** argv)
{
    const int pid = argc > 1 ? std::atoi(argv[1]) : 0;
    const int cycles = argc > 2 ? std::atoi(argv[2]) : 30;

    std::vector<double> floor;
    for (int i = 0; i < 20; ++i)
    {
        const auto start = Clock::now();
        cycleCalls();
        floor.push_back(
            std::chrono::duration<double>(Clock::now() - start).count());
    }
    const double floorSideband = bench::percentile(floor, 0.5);

    const long ticks0 = bench::threadTicks(pid, "OAM_Task");
    const auto wall0 = Clock::now();
    const size_t calls0 = callTimes().size();
    std::this_thread::sleep_for(std::chrono::seconds(cycles + 1));
    const long ticks1 = bench::threadTicks(pid, "OAM_Task");
    const double wall =
        std::chrono::duration<double>(Clock::now() - wall0).count();
    const std::vector<double> times = callTimes();
    if (ticks0 < 0 || ticks1 < 0 || times.size() < 3)
    {
        std::printf("sensorwatchd's OAM_Task not found or not polling "
                    "(pid %d, %zu cycles seen)\n",
                    pid, times.size());
        return 1;
    }
    std::vector<double> deviation;
    for (size_t i = std::max<size_t>(1, calls0 > 0 ? times.size() - cycles : 1);
         i < times.size(); ++i)
    {
        deviation.push_back(times[i] - times[i - 1] - 1.0);
    }
    const double cpu =
        static_cast<double>(ticks1 - ticks0) / sysconf(_SC_CLK_TCK);
    const double perCycle =
        cpu / (wall / (1.0 + bench::percentile(deviation, 0.5)));
    const double cycleWork = bench::percentile(deviation, 0.5);
    const double bus100 = oams * boardPowerBits / 100e3;
    const double bus400 = oams * boardPowerBits / 400e3;

    std::printf("OAM_Task CPU per cycle      %8.3f ms  (%.2f%% of the 1 s "
                "period)\n",
                perCycle * 1e3, perCycle * 100);
    std::printf("cycle-start jitter          p50 %8.3f ms  p99 %8.3f ms  "
                "(%zu intervals)\n",
                cycleWork * 1e3, bench::percentile(deviation, 0.99) * 1e3,
                deviation.size());
    std::printf("cycle's sideband time       %8.3f ms\n", cycleWork * 1e3);
    std::printf("floor: bare client calls    %8.3f ms  (88 calls)\n",
                floorSideband * 1e3);
    std::printf("floor + board power 100kHz  %8.3f ms  ratio %.2f\n",
                (floorSideband + bus100) * 1e3,
                cycleWork / (floorSideband + bus100));
    std::printf("floor + board power 400kHz  %8.3f ms  ratio %.2f\n",
                (floorSideband + bus400) * 1e3,
                cycleWork / (floorSideband + bus400));

    const int intervals = static_cast<int>(deviation.size());
    bench::addResult("OAM_Task CPU per cycle",
                     bench::format("%.3f ms (%.2f%% of 1 s)", perCycle * 1e3,
                                   perCycle * 100),
                     "", "", intervals);
    // p50 and p99, as printed: the least and greatest intervals can be far
    // from a cycle's (a deviation of -994 ms has been seen).
    const std::string sideband =
        bench::format("%.3f ms p50 (p99 %.3f)", cycleWork * 1e3,
                      bench::percentile(deviation, 0.99) * 1e3);
    for (const auto& [speed, bus] :
         {std::pair{"100 kHz", bus100}, std::pair{"400 kHz", bus400}})
    {
        const double floorS = floorSideband + bus;
        bench::addResult(bench::format("OAM cycle's sideband time, %s", speed),
                         sideband, bench::format("%.3f ms", floorS * 1e3),
                         bench::format("%.2f", cycleWork / floorS), intervals);
    }
    return 0;
}
