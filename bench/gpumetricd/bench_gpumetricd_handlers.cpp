// The metric handlers of gpumetricd (run by bench_gpumetricd_handlers.sh
// inside serve-board, unscaled clock): a Get of one property of each
// handler on an up OAM against a floor measured in the same run (a bare Get
// of a constant property on a trivial service plus the same library call
// from a bare client of the sideband stand-in); one sweep of all eight GPUs
// (GetManagedObjects) in wall and main-thread CPU time against its floor
// and the 25 s time-out of a D-Bus client; and the main-thread stall of a
// temperature read that fails four times.

#include "viruzavo64.h"

#include "control_client.hpp"
#include "results.hpp"
#include "thread_cpu.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
constexpr const char* vorelService = "xyz.openbmc_project.VorelService";
constexpr const char* valueInterface = "xyz.openbmc_project.Sensor.Value";

// Takes the wall time of each call on its own and returns the median, so one slow round does not
// shift the figure. Since the calls block, the time spent in the daemon or the bus is included.
// Growing the vector falls outside the timed span.
double medianMicros(int rounds, const std::function<void()>& call)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i)
    {
        const auto start = Clock::now();
        call();
        times.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start)
                .count());
    }
    return bench::percentile(times, 0.5);
}

// CPU nanoseconds of the daemon's thread of that name, -1 without one.
long long threadCpuNanos(int pid, const std::string& name)
{
    const std::string task = bench::threadTaskDir(pid, name);
    long long nanos = -1;
    if (!task.empty())
    {
        // The first field of schedstat is the time the thread has spent on a CPU, in nanoseconds.
        // If the file cannot be opened, the extraction leaves nanos at -1. The value is a running
        // total, so only the difference of two readings means anything.
        std::ifstream stat(task + "/schedstat");
        stat >> nanos;
    }
    return nanos;
}

// Pairs a property of the daemon with the library call that main times on its own, so that the
// daemon's share of a Get can be told from the cost of the call itself.
struct Row
{
    const char* property;
    std::function<void()> bare; // the handler's library call, for OAM 3
};

std::vector<Row> rows()
{
    // This must stay the same GPU as the GPU3 proxy in main, or the Get and its floor would
    // measure different devices. Being constexpr, it can be used in the lambdas without a capture.
    // Each lambda writes into its own locals and drops the result, as only the duration matters.
    constexpr uint8_t n = 3;
    return {
        {"cputemp",
         [] {
             float t;
             dravik_get_cputemp(n, &t);
         }},
        {"GetEnergyAccumulator",
         [] {
             uint64_t e, t;
             get_energy_accum_with_timestamp(n, &e, &t);
         }},
        {"MaxBoardPower",
         [] {
             uint16_t v;
             get_max_board_power(n, &v);
         }},
        {"UtilizationBW",
         [] {
             uint16_t x, y;
             get_max_mem_bw_util(n, &x, &y);
         }},
        {"ReadEccUnCorrectedErrCnt",
         [] {
             uint16_t v;
             get_bad_mem_pages_retired(n, &v);
         }},
        {"Get_mem_clk",
         [] {
             uint16_t x, y;
             get_mclk_fclk_pstates(n, 0, &x, &y);
         }},
        {"Get_max_mem_clk",
         [] {
             uint16_t x, y;
             // The same call as for Get_mem_clk, with 2 instead of 0 as its second argument.
             get_mclk_fclk_pstates(n, 2, &x, &y);
         }},
        {"AbsMaxGfxFrequency",
         [] {
             uint16_t x, y;
             get_max_min_gfx_freq(n, &x, &y);
         }},
        {"ReadMaxcTDP",
         [] {
             uint32_t v;
             read_max_tdp(n, &v);
         }},
        {"ReadGFXCLKFreqLimit_max",
         [] {
             uint16_t x, y;
             get_clk_freq_limits(n, 0, &x, &y);
         }},
        {"dfpstate_uclk",
         [] {
             DfPstateFrequency w;
             read_current_dfpstate_frequency(n, &w);
         }},
        {"Read_BW_G3",
         [] {
             uint32_t v;
             read_current_brisel_bandwidth(n, BandwidthSelector{2, 11}, &v);
         }},
        {"BriselLinkWidth",
         [] {
             uint16_t s;
             uint8_t w;
             get_brisel_pstates(n, 0, &s, &w);
         }},
        {"CapacityMiB",
         [] {
             uint8_t m, p;
             uint16_t c;
             get_hbm_dev_info(n, &m, &p, &c);
         }},
        {"NAKSentCount",
         [] {
             uint32_t v;
             get_pciestats(n, 3, &v);
         }},
        {"VendorId",
         [] {
             uint16_t x, y;
             get_pci_dev_identification(n, &x, &y);
         }},
        {"OAM_UUID",
         [] {
             char text[64];
             get_oam_uuid(n, text);
         }},
        {"PSN",
         [] {
             uint64_t v;
             get_psn(n, 0, &v);
         }},
        {"IO_Aggregate_P0",
         [] {
             uint32_t v;
             read_current_io_bandwidth(n, BandwidthSelector{1, 1}, &v);
         }},
        {"Read_JEV_Idle",
         [] {
             uint32_t v;
             get_jev_idle_residency(n, &v);
         }},
    };
}

} // namespace

int main(int argc, char** argv)
{
    // A tenth of the argument, but at least 20: the default 2000 gives 200 rounds, 100 gives 20,
    // and text that is not a number reads as 0 and also gives 20.
    const int rounds =
        std::max(20, (argc > 1 ? std::atoi(argv[1]) : 2000) / 10);
    // The pid is needed only for the CPU figure of the sweep; the wall times do without it.
    const char* pidText = std::getenv("UBB_PID_gpumetricd");
    const int pid = pidText != nullptr ? std::atoi(pidText) : 0;

    // The proxies made from this connection refer to it and do not own it, so it has to be
    // declared before them and outlive them.
    auto client = sdbus::createSystemBusConnection();
    auto gpu = sdbus::createProxy(*client, vorelService,
                                  "/xyz/openbmc_project/Vorel/GPU3");
    bool up = false;
    // Asks up to 120 times with a second's pause after each refusal, so the wait lasts about two
    // minutes before the run is given up.
    for (int i = 0; i < 120 && !up; ++i)
    {
        up = gpu->getProperty("HostDriverStatus")
                 .onInterface(valueInterface)
                 .get<bool>();
        if (!up)
        {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    if (!up)
    {
        std::fprintf(stderr, "GPU3 never came up\n");
        return 1;
    }
    // The model lookup happens at the first maximum-clock read.
    gpu->getProperty("Get_max_mem_clk").onInterface(valueInterface);

    // The trivial service needs a connection and an event loop thread of its own: the main thread
    // blocks in its Get and could not answer itself. The object must be registered in full before
    // the loop starts serving it.
    auto serving = sdbus::createSystemBusConnection();
    auto trivial = sdbus::createObject(*serving, "/bench/Trivial");
    trivial->registerProperty("Constant")
        .onInterface("bench.Trivial")
        .withGetter([] { return int32_t{42}; });
    trivial->finishRegistration();
    serving->enterEventLoopAsync();
    // No well-known name is requested for the trivial service, so the proxy addresses it by the
    // unique name the bus gave its connection.
    auto bare =
        sdbus::createProxy(*client, serving->getUniqueName(), "/bench/Trivial");
    const double trivialGet = medianMicros(rounds, [&] {
        bare->getProperty("Constant").onInterface("bench.Trivial");
    });

    std::printf("per metric, GPU3 up, p50 of %d (floor = bare Get %.1f us + "
                "the same library call):\n",
                rounds, trivialGet);
    double worst = 0;
    const char* worstProperty = "";
    double worstGet = 0;
    double worstFloor = 0;
    const std::vector<Row> metrics = rows();
    for (const Row& row : metrics)
    {
        // onInterface() already performs the Get and returns the value, which is dropped here.
        const double get = medianMicros(rounds, [&] {
            gpu->getProperty(row.property).onInterface(valueInterface);
        });
        const double call = medianMicros(rounds, row.bare);
        // The floor adds one bare round trip and one bare library call. With a Get of 300 us, a
        // trivial Get of 100 us and a call of 50 us, the ratio is 300 / 150 = 2.00.
        const double ratio = get / (trivialGet + call);
        if (ratio > worst)
        {
            worst = ratio;
            worstProperty = row.property;
            worstGet = get;
            worstFloor = trivialGet + call;
        }
        std::printf("  %-26s %8.1f us  floor %8.1f us  ratio %.2f\n",
                    row.property, get, trivialGet + call, ratio);
    }
    std::printf("  worst ratio %.2f\n", worst);
    bench::addResult(bench::format("Get of a metric, worst of %zu (%s)",
                                   metrics.size(), worstProperty),
                     bench::format("%.1f us", worstGet),
                     bench::format("%.1f us", worstFloor),
                     bench::format("%.2f", worst), rounds);

    // One sweep of all eight GPUs.
    auto root = sdbus::createProxy(*client, vorelService, "/");
    std::vector<double> walls;
    std::vector<double> cpus;
    for (int i = 0; i < 5; ++i)
    {
        // The CPU counter is read before the wall clock starts and again after it stops, so the
        // reads of /proc do not count in the wall time.
        const long long before = threadCpuNanos(pid, "gpumetricd");
        const auto start = Clock::now();
        std::map<sdbus::ObjectPath,
                 std::map<std::string, std::map<std::string, sdbus::Variant>>>
            objects;
        // storeResultsTo() waits for the reply and unpacks it into the map, so the wall time also
        // holds this client's unpacking. The daemon's CPU figure does not.
        root->callMethod("GetManagedObjects")
            .onInterface("org.freedesktop.DBus.ObjectManager")
            .storeResultsTo(objects);
        walls.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start)
                .count());
        cpus.push_back((threadCpuNanos(pid, "gpumetricd") - before) / 1e6);
    }
    // One round is the whole loop of 536 calls, 67 for each of the eight GPUs as i % 8 runs from 0
    // to 7. The result is therefore microseconds per sweep, not per call.
    const double bareSweep = medianMicros(5, [] {
        for (int i = 0; i < 536; ++i)
        {
            uint16_t v;
            get_max_board_power(static_cast<uint8_t>(i % 8), &v);
        }
    });
    std::printf("GetManagedObjects, 8 GPUs up (536 handler runs), p50 of 5: "
                "wall %.1f ms, main-thread CPU %.1f ms\n",
                bench::percentile(walls, 0.5), bench::percentile(cpus, 0.5));
    // The floor is in microseconds and the walls in milliseconds, hence the factors of 1e3. A
    // share of 25 s in percent is ms / 25000 * 100, or ms / 250: a sweep of 500 ms is 2.00%.
    std::printf("  floor: 536 bare stand-in calls + one Get %.1f ms; "
                "ratio %.2f; %.2f%% of a client's 25 s time-out\n",
                (bareSweep + trivialGet) / 1e3,
                bench::percentile(walls, 0.5) * 1e3 / (bareSweep + trivialGet),
                bench::percentile(walls, 0.5) / 250.0);
    bench::addResult("GetManagedObjects, 8 GPUs up",
                     bench::format("%.1f ms (min %.1f, max %.1f)",
                                   bench::percentile(walls, 0.5),
                                   bench::percentile(walls, 0.0),
                                   bench::percentile(walls, 1.0)),
                     bench::format("%.1f ms", (bareSweep + trivialGet) / 1e3),
                     bench::format("%.2f", bench::percentile(walls, 0.5) * 1e3 /
                                               (bareSweep + trivialGet)),
                     5);

    // The temperature failing four times holds the main thread.
    ubbsim::control("gpu 3 fault fail dravik_get_cputemp 4 5 @gpumetricd");
    auto stallStart = Clock::now();
    auto other = sdbus::createProxy(*client, vorelService,
                                    "/xyz/openbmc_project/Vorel/GPU5");
    // The failing read runs on a second thread with its own connection, so that its blocking call
    // cannot hold up the Get the main thread sends on client. Any wait seen there then comes from
    // the daemon.
    std::thread reader([&] {
        auto own = sdbus::createSystemBusConnection();
        auto p = sdbus::createProxy(*own, vorelService,
                                    "/xyz/openbmc_project/Vorel/GPU3");
        p->getProperty("cputemp").onInterface(valueInterface);
    });
    // Gives the cputemp read time to reach the daemon first. The wait below is counted from after
    // this pause, so a daemon held for 900 ms from the start would show as about 800 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto blocked = Clock::now();
    other->getProperty("MaxBoardPower").onInterface(valueInterface);
    const double otherWait =
        std::chrono::duration<double, std::milli>(Clock::now() - blocked)
            .count();
    reader.join();
    const double stall =
        std::chrono::duration<double, std::milli>(Clock::now() - stallStart)
            .count();
    // Stops the thread that served the trivial object, which no later step needs.
    serving->leaveEventLoop();
    std::printf("cputemp failing 4 times: the read took %.0f ms; a Get of "
                "another GPU sent 100 ms in waited %.0f ms\n",
                stall, otherWait);
    bench::addResult("Get of another GPU while cputemp fails 4 times",
                     bench::format("%.0f ms waited", otherWait), "", "", 1);
    return 0;
}
