// A Get of MaxBoardPower on an up OAM of gpumetricd (run by
// bench_gpumetricd.sh inside serve-board, unscaled clock), against a floor
// measured in the same run: a bare Get of a constant property on a trivial
// service on the same bus, plus the same get_max_board_power call from a
// bare client of the sideband stand-in; and the host monitor's CPU time per
// cycle of eight OAMs, against its 1 s period and against the CPU time of
// eight bare get_host_status calls; then, on a fresh gpumetricd whose host
// drivers are not yet counted up (every gate closed), start to the first
// answered request and GetManagedObjects on "/" (544 getters).

#include "viruzavo64.h"

#include "results.hpp"
#include "thread_cpu.hpp"

#include <sdbus-c++/sdbus-c++.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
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
constexpr const char* gpu3 = "/xyz/openbmc_project/Vorel/GPU3";
constexpr const char* valueInterface = "xyz.openbmc_project.Sensor.Value";

// Median time of one call, in microseconds.
double medianMicros(int rounds, const std::function<void()>& call)
{
    std::vector<double> times;
    times.reserve(rounds);
    for (int i = 0; i < rounds; ++i)
    {
        const auto start = Clock::now();
        call();
        times.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start)
                .count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Nanoseconds on CPU of the thread of the given name, from its schedstat;
// -1 when there is no such thread.
long long threadCpuNanos(const std::string& pid, const std::string& name)
{
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    const std::string task = bench::threadTaskDir(std::stoi(pid), name);
    if (task.empty())
        return -1;
    long long nanos = -1;
    std::ifstream stat(task + "/schedstat");
    stat >> nanos;
    return nanos;
}

double threadCpuMicros()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;

    auto client = sdbus::createSystemBusConnection();
    auto gpu = sdbus::createProxy(*client, vorelService, gpu3);
    bool up = false;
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

    // The trivial service: one constant property, served on its own
    // connection from its own thread.
    auto serving = sdbus::createSystemBusConnection();
    auto trivial = sdbus::createObject(*serving, "/bench/Trivial");
    trivial->registerProperty("Constant")
        .onInterface("bench.Trivial")
        .withGetter([] { return int32_t{42}; });
    trivial->finishRegistration();
    serving->enterEventLoopAsync();
    auto bare =
        sdbus::createProxy(*client, serving->getUniqueName(), "/bench/Trivial");

    const double get = medianMicros(rounds, [&] {
        gpu->getProperty("MaxBoardPower").onInterface(valueInterface);
    });
    const double trivialGet = medianMicros(rounds, [&] {
        bare->getProperty("Constant").onInterface("bench.Trivial");
    });
    const double sideband = medianMicros(rounds, [] {
        uint16_t value = 0;
        get_max_board_power(3, &value);
    });
    serving->leaveEventLoop();

    // The host monitor over 20 of its cycles.
    const char* pid = std::getenv("UBB_PID_gpumetricd");
    const std::string monitor = "Vorel Host stat";
    const long long before = pid ? threadCpuNanos(pid, monitor) : -1;
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(20));
    const long long after = pid ? threadCpuNanos(pid, monitor) : -1;
    const double seconds =
        std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> bareCycles;
    for (int i = 0; i < 200; ++i)
    {
        const double cpuStart = threadCpuMicros();
        for (uint8_t n = 0; n < 8; ++n)
        {
            uint8_t status = 0;
            get_host_status(n, &status);
        }
        bareCycles.push_back(threadCpuMicros() - cpuStart);
    }
    std::sort(bareCycles.begin(), bareCycles.end());

    const double floor = trivialGet + sideband;
    std::printf("Get MaxBoardPower (GPU3, up):    p50 %8.1f us\n", get);
    std::printf("  floor: bare Get of a constant  p50 %8.1f us\n", trivialGet);
    std::printf("       + get_max_board_power     p50 %8.1f us\n", sideband);
    std::printf("       = %8.1f us; Get / floor %.2f\n", floor, get / floor);
    bench::addResult("Get MaxBoardPower (GPU3, up)",
                     bench::format("%.1f us", get),
                     bench::format("%.1f us", floor),
                     bench::format("%.2f", get / floor), rounds);
    if (before < 0 || after < 0)
    {
        std::fprintf(stderr, "no host monitor thread found\n");
        return 1;
    }
    const double perCycle = (after - before) / 1e3 / seconds;
    std::printf("host monitor CPU per cycle (8 OAMs): %8.1f us "
                "(%.3f%% of its 1 s period)\n",
                perCycle, perCycle / 1e4);
    std::printf("  floor: 8 bare get_host_status  p50 %8.1f us CPU; "
                "monitor / floor %.2f\n",
                bareCycles[bareCycles.size() / 2],
                perCycle / bareCycles[bareCycles.size() / 2]);
    bench::addResult(
        "host monitor CPU per cycle (8 OAMs)",
        bench::format("%.1f us", perCycle),
        bench::format("%.1f us", bareCycles[bareCycles.size() / 2]),
        bench::format("%.2f", perCycle / bareCycles[bareCycles.size() / 2]),
        static_cast<int>(seconds));

    // A fresh instance in place of the serving one.
    kill(std::atoi(pid), SIGTERM);
    for (int i = 0; i < 500 && kill(std::atoi(pid), 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string daemon =
        std::string(std::getenv("UBB_BUILD_DIR")) + "/gpumetricd/gpumetricd";
    // The child must not write out this process's buffered lines again.
    std::fflush(stdout);
    const auto launched = Clock::now();
    const pid_t child = fork();
    if (child == 0)
    {
        if (std::freopen("/dev/null", "w", stdout) == nullptr)
            _exit(127);
        execl(daemon.c_str(), daemon.c_str(), nullptr);
        _exit(127);
    }
    auto fresh = sdbus::createProxy(*client, vorelService,
                                    "/xyz/openbmc_project/Vorel/GPU7");
    double firstAnswer = -1;
    while (firstAnswer < 0 &&
           Clock::now() - launched < std::chrono::seconds(30))
    {
        try
        {
            fresh->getProperty("MaxBoardPower").onInterface(valueInterface);
            firstAnswer = std::chrono::duration<double, std::milli>(
                              Clock::now() - launched)
                              .count();
        }
        catch (const sdbus::Error&)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    auto root = sdbus::createProxy(*client, vorelService, "/");
    const double managed = medianMicros(5, [&] {
        std::map<sdbus::ObjectPath,
                 std::map<std::string, std::map<std::string, sdbus::Variant>>>
            objects;
        root->callMethod("GetManagedObjects")
            .onInterface("org.freedesktop.DBus.ObjectManager")
            .storeResultsTo(objects);
    });
    const bool closed = !fresh->getProperty("HostDriverStatus")
                             .onInterface(valueInterface)
                             .get<bool>();
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    if (firstAnswer < 0 || !closed)
    {
        std::fprintf(stderr, "the fresh instance %s\n",
                     firstAnswer < 0 ? "never answered" : "opened a gate");
        return 1;
    }
    std::printf("start to first answered Get (gates closed): %8.1f ms\n",
                firstAnswer);
    std::printf("GetManagedObjects on / (gates closed):      %8.1f ms\n",
                managed / 1e3);
    bench::addResult("gpumetricd start to first answered Get",
                     bench::format("%.1f ms", firstAnswer), "", "", 1);
    bench::addResult("GetManagedObjects on / (gates closed)",
                     bench::format("%.1f ms", managed / 1e3), "", "", 5);
    return 0;
}
