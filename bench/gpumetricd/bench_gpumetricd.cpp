// A Get of MaxBoardPower on an up OAM of gpumetricd (run by
// bench_gpumetricd.sh inside serve-board, unscaled clock), against a floor
// measured in the same run: a bare Get of a constant property on a trivial
// service on the same bus, plus the same get_max_board_power call from a
// bare client of the sideband stand-in.

#include "viruzavo64.h"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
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

    const double floor = trivialGet + sideband;
    std::printf("Get MaxBoardPower (GPU3, up):    p50 %8.1f us\n", get);
    std::printf("  floor: bare Get of a constant  p50 %8.1f us\n", trivialGet);
    std::printf("       + get_max_board_power     p50 %8.1f us\n", sideband);
    std::printf("       = %8.1f us; Get / floor %.2f\n", floor, get / floor);
    return 0;
}
