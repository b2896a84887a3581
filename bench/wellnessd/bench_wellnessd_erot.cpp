// wellnessd's root-of-trust reads and power capping on the simulated board
// (run by bench_wellnessd_erot.sh inside serve-board, unscaled clock,
// secure boot over, base power on, the sensor table stand-in saying the
// host drivers are up):
//   - start-up time to the bus name (the persist read, write and read
//     before it) against the bus time of those three exchanges;
//   - EROT_HEALTH_STATUS and one certificate property read against the
//     bus time of their MCTP bytes at 400 kHz and 1 MHz;
//   - CPU of the PowerCap_Task thread per period and the period's jitter
//     against its 3 s, from OAM 0's GPU model (one NPM status read a
//     period).

#include "control_client.hpp"
#include "mctp_wire.hpp"
#include "results.hpp"
#include "thread_cpu.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace
{

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
const char* const service = "xyz.openbmc_project.wellnessd";

double msSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

bool hasOwner(sd_bus* bus, const char* name)
{
    int owned = 0;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", nullptr,
                           &reply, "s", name) >= 0)
    {
        sd_bus_message_read(reply, "b", &owned);
    }
    sd_bus_message_unref(reply);
    return owned != 0;
}

pid_t spawn(const std::string& program)
{
    pid_t pid = -1;
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) !=
        0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void stop(sd_bus* bus, pid_t pid)
{
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    const auto t0 = Clock::now();
    while (hasOwner(bus, service) && Clock::now() - t0 < 10s)
        std::this_thread::sleep_for(10ms);
}

// Wall ms from the exec to the bus name; -1 when it never came.
double startUp(sd_bus* bus, const std::string& program, pid_t& pid)
{
    const auto t0 = Clock::now();
    pid = spawn(program);
    while (pid > 0 && Clock::now() - t0 < 60s)
    {
        if (hasOwner(bus, service))
            return msSince(t0);
        std::this_thread::sleep_for(500us);
    }
    return -1;
}

// Median ms of `rounds` reads of a string property; -1 when one failed or
// came back empty.
double readLatency(sd_bus* bus, const char* path, const char* interface,
                   const char* property, int rounds)
{
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i)
    {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        char* value = nullptr;
        const auto t0 = Clock::now();
        const int r = sd_bus_get_property_string(bus, service, path, interface,
                                                 property, &error, &value);
        ms.push_back(msSince(t0));
        const bool good = r >= 0 && value != nullptr && *value != '\0';
        std::free(value);
        sd_bus_error_free(&error);
        if (!good)
            return -1;
    }
    return bench::percentile(ms, 0.5);
}

// Prints the median of `runs` timings against the bus time of their MCTP
// bytes, and adds it as a row.
void report(const char* name, double ms, size_t wire, int runs)
{
    const double f400 = bench::mctp::floorMs(wire, 400e3);
    const double f1m = bench::mctp::floorMs(wire, 1e6);
    if (ms < 0)
    {
        std::printf("%-28s failed\n", name);
        bench::addResult(name, "failed", "", "", 0);
        return;
    }
    std::printf("%-28s %8.2f ms p50  %5zu B on the wire  floor 400 kHz "
                "%7.2f ms (x%.1f)  1 MHz %7.2f ms (x%.1f)\n",
                name, ms, wire, f400, ms / f400, f1m, ms / f1m);
    bench::addResult(
        name, bench::format("%.2f ms", ms),
        bench::format("%.2f ms at 400 kHz, %.2f ms at 1 MHz", f400, f1m),
        bench::format("%.1f, %.1f", ms / f400, ms / f1m), runs);
}

std::vector<double> npmReadTimes()
{
    std::istringstream in(ubbsim::control("gpu 0 calltimes get_npm_status"));
    std::vector<double> t;
    double ns = 0;
    while (in >> ns)
        t.push_back(ns / 1e9);
    return t;
}

size_t chainBytes()
{
    const char* pki = std::getenv("UBB_TEST_PKI");
    std::error_code ec;
    const auto der = std::filesystem::file_size(
        std::string(pki != nullptr ? pki : "/run/ubbsim/pki") + "/good.der",
        ec);
    return ec ? 0 : 52 + static_cast<size_t>(der);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf(stderr,
                     "usage: bench_wellnessd_erot WELLNESSD WINDOW_SECONDS\n");
        return 2;
    }
    const std::string program = argv[1];
    const double window = std::atof(argv[2]);
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0)
        return 1;
    namespace m = bench::mctp;

    // Start-up: five starts, the last one stays.
    constexpr int startCount = 5;
    std::vector<double> starts;
    pid_t pid = -1;
    for (int i = 0; i < startCount; ++i)
    {
        if (pid > 0)
            stop(bus, pid);
        starts.push_back(startUp(bus, program, pid));
    }
    // persist read, write, read
    const size_t startWire =
        2 * m::exchangeBytes(8, 25) + m::exchangeBytes(24, 9);
    report("start-up to the bus name", bench::percentile(starts, 0.5),
           startWire, startCount);

    // The start publishes every property once; let it settle.
    std::this_thread::sleep_for(3s);
    constexpr int healthReads = 50;
    report("EROT_HEALTH_STATUS read",
           readLatency(bus, "/xyz/openbmc_project/sensors/EROT_HEALTH_STATUS",
                       "xyz.openbmc_project.EROTHealthStatus", "Status",
                       healthReads),
           m::exchangeBytes(8, 11), healthReads);
    const size_t chain = chainBytes();
    constexpr int certificateReads = 20;
    report("certificate (RootCA) read",
           readLatency(bus, "/xyz/openbmc_project/erotCertificate",
                       "xyz.openbmc_project.erotCertificate", "RootCA",
                       certificateReads),
           m::pagedWireBytes(chain, 1024, 12, 13), certificateReads);
    std::printf("  (a chain of %zu bytes in pages of 1024; a 6144-byte chain "
                "is %.0f ms at 400 kHz)\n",
                chain,
                m::floorMs(m::pagedWireBytes(6144, 1024, 12, 13), 400e3));

    // Power-cap periods over the window.
    const auto t0 = Clock::now();
    while (npmReadTimes().size() < 2 && Clock::now() - t0 < 120s)
        std::this_thread::sleep_for(500ms);
    const auto before = npmReadTimes();
    const double cpu0 = bench::threadCpuMs(pid, "PowerCap_Task");
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    const double cpu1 = bench::threadCpuMs(pid, "PowerCap_Task");
    const auto after = npmReadTimes();
    std::vector<double> periods, jitter;
    for (size_t i = 1; i < after.size(); ++i)
    {
        if (before.empty() || after[i - 1] >= before.back())
        {
            periods.push_back(after[i] - after[i - 1]);
            jitter.push_back(std::abs(periods.back() - 3.0) * 1e3);
        }
    }
    const double cpuPerPeriod =
        periods.empty() || cpu0 < 0
            ? -1
            : (cpu1 - cpu0) / static_cast<double>(periods.size());
    std::printf("power-cap period: %zu periods in %.0f s\n", periods.size(),
                window);
    std::printf("  CPU per period  %8.3f ms  (%.4f %% of the 3 s period)\n",
                cpuPerPeriod, cpuPerPeriod / 30.0);
    std::printf("  period          %8.4f s p50, %.4f s max; |period - 3 s| "
                "p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                bench::percentile(periods, 0.5),
                bench::percentile(periods, 1.0), bench::percentile(jitter, 0.5),
                bench::percentile(jitter, 0.99),
                bench::percentile(jitter, 1.0));
    const int periodCount = static_cast<int>(periods.size());
    bench::addResult("PowerCap_Task CPU per period",
                     bench::format("%.3f ms (%.4f %% of 3 s)", cpuPerPeriod,
                                   cpuPerPeriod / 30.0),
                     "", "", periodCount);
    bench::addResult("power-cap period jitter",
                     bench::format("|period - 3 s| p50 %.2f ms (p99 %.2f, max "
                                   "%.2f)",
                                   bench::percentile(jitter, 0.5),
                                   bench::percentile(jitter, 0.99),
                                   bench::percentile(jitter, 1.0)),
                     "", "", periodCount);
    stop(bus, pid);
    sd_bus_unref(bus);
    return 0;
}
