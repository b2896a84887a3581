// sensorwatchd's UBB round on the simulated board with base power on (run
// by bench_sensorwatchd_ubb.sh inside serve-board, unscaled clock):
//   - one round's wall time (the interval between rounds less the 1 s
//     sleep) and the UBB_Task thread's CPU per round, against the 1 s
//     round and the bus-4 floor: about 40 rail readings and 16 status
//     reads, each a 2-byte PEC read of 57 bit times, at 100 and 400 kHz;
//   - the D-Bus Gets of a round, by destination, seen by a bus monitor.
// A round is marked by its one Get of wellnessd's NPMStatus (the power
// push).

#include "results.hpp"
#include "thread_cpu.hpp"

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

constexpr double readBits = 57;
constexpr int busReads = 40 + 16;

// A connection that sees every Get on the bus; nullptr when the bus does
// not allow monitoring.
sd_bus* openMonitor()
{
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0)
        return nullptr;
    sd_bus_set_address(bus, address != nullptr
                                ? address
                                : "unix:path=/run/dbus/system_bus_socket");
    sd_bus_set_monitor(bus, 1);
    sd_bus_set_bus_client(bus, 1);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (sd_bus_start(bus) < 0 ||
        sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                           &error, nullptr, "asu", 1,
                           "type='method_call',member='Get'", 0u) < 0)
    {
        std::fprintf(stderr, "BecomeMonitor: %s\n",
                     error.message != nullptr ? error.message : "failed");
        sd_bus_error_free(&error);
        sd_bus_unref(bus);
        return nullptr;
    }
    return bus;
}

int senderPid(sd_bus* bus, const std::string& sender)
{
    static std::map<std::string, int> known;
    if (auto it = known.find(sender); it != known.end())
        return it->second;
    uint32_t pid = 0;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                           nullptr, &reply, "s", sender.c_str()) >= 0)
    {
        sd_bus_message_read(reply, "u", &pid);
    }
    sd_bus_message_unref(reply);
    return known[sender] = static_cast<int>(pid);
}

struct Get
{
    double at; // s since the start
    std::string sender;
    std::string destination;
    std::string property;
};

std::vector<Get> watch(sd_bus* monitor, sd_bus* bus, int pid, double window)
{
    std::vector<Get> gets;
    const auto begin = Clock::now();
    auto now = [&] {
        return std::chrono::duration<double>(Clock::now() - begin).count();
    };
    while (now() < window)
    {
        sd_bus_message* m = nullptr;
        const int r = sd_bus_process(monitor, &m);
        if (r < 0)
            break;
        if (m == nullptr)
        {
            if (r == 0)
                sd_bus_wait(monitor, 100'000);
            continue;
        }
        const char* interface = sd_bus_message_get_interface(m);
        const char* sender = sd_bus_message_get_sender(m);
        const char* destination = sd_bus_message_get_destination(m);
        const char* propInterface = nullptr;
        const char* property = nullptr;
        if (interface != nullptr && sender != nullptr &&
            std::strcmp(interface, "org.freedesktop.DBus.Properties") == 0 &&
            sd_bus_message_read(m, "ss", &propInterface, &property) >= 0 &&
            senderPid(bus, sender) == pid)
        {
            gets.push_back({now(), sender,
                            destination != nullptr ? destination : "",
                            property});
        }
        sd_bus_message_unref(m);
    }
    return gets;
}

// The rows of the results table: a round's wall time against the bus-4
// floor at both speeds, its CPU and its D-Bus Gets.
void addRoundRows(const std::vector<double>& workMs, double cpuMs,
                  double floor100Ms, double floor400Ms, double getsPerRound)
{
    const int rounds = static_cast<int>(workMs.size());
    for (const auto& [speed, floorMs] :
         {std::pair{"100 kHz", floor100Ms}, std::pair{"400 kHz", floor400Ms}})
    {
        bench::addResult(
            bench::format("UBB round wall time, bus 4 at %s", speed),
            bench::spread(workMs, 1, "ms", 2),
            bench::format("%.2f ms", floorMs),
            bench::spread(workMs, 1 / floorMs, "", 1), rounds);
    }
    bench::addResult("UBB_Task CPU per round", bench::format("%.2f ms", cpuMs),
                     "", "", rounds);
    bench::addResult("D-Bus Gets per UBB round",
                     bench::format("%.1f", getsPerRound), "", "", rounds);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf(stderr, "usage: bench_sensorwatchd_ubb PID WINDOW\n");
        return 2;
    }
    const int pid = std::atoi(argv[1]);
    const double window = std::atof(argv[2]);
    sd_bus* bus = nullptr;
    sd_bus* monitor = openMonitor();
    if (monitor == nullptr || sd_bus_open_system(&bus) < 0)
        return 1;

    const double cpu0 = bench::threadCpuMs(pid, "UBB_Task");
    const auto gets = watch(monitor, bus, pid, window);
    const double cpu1 = bench::threadCpuMs(pid, "UBB_Task");

    // Rounds: from one NPMStatus Get to the next, on the UBB thread's
    // connection.
    std::vector<double> marks;
    std::string ubbConnection;
    for (const auto& g : gets)
    {
        if (g.property == "NPMStatus")
        {
            marks.push_back(g.at);
            ubbConnection = g.sender;
        }
    }
    if (marks.size() < 3)
    {
        std::printf("UBB round: fewer than three rounds seen (%zu Gets)\n",
                    gets.size());
        return 1;
    }
    const size_t rounds = marks.size() - 1;
    std::vector<double> work;
    for (size_t i = 1; i < marks.size(); ++i)
        work.push_back((marks[i] - marks[i - 1] - 1.0) * 1e3);
    std::map<std::string, unsigned> byDestination;
    unsigned ubbGets = 0, otherGets = 0;
    for (const auto& g : gets)
    {
        if (g.at < marks.front() || g.at >= marks.back())
            continue;
        if (g.sender == ubbConnection)
        {
            ++ubbGets;
            ++byDestination[g.destination];
        }
        else
        {
            ++otherGets;
        }
    }
    // The thread's CPU over the window, shared by the rounds that fit in it.
    const double period = 1.0 + bench::percentile(work, 0.5) / 1e3;
    const double cpuPerRound = (cpu1 - cpu0) / (window / period);
    const double floor100 = busReads * readBits / 100e3 * 1e3;
    const double floor400 = busReads * readBits / 400e3 * 1e3;
    const double wall = bench::percentile(work, 0.5);
    std::printf("UBB round: %zu rounds in %.0f s\n", rounds, window);
    std::printf("  wall per round  %8.2f ms p50, %.2f ms p99, %.2f ms max "
                "(%.1f %% of the 1 s round)\n",
                wall, bench::percentile(work, 0.99),
                bench::percentile(work, 1.0), wall / 10.0);
    std::printf("  CPU per round   %8.2f ms (UBB_Task thread)\n", cpuPerRound);
    std::printf("  bus-4 floor     %8.2f ms at 100 kHz (wall x%.1f), %.2f ms "
                "at 400 kHz (wall x%.1f): %d reads of %.0f bit times\n",
                floor100, wall / floor100, floor400, wall / floor400, busReads,
                readBits);
    std::printf("  D-Bus Gets per round %.1f on the UBB thread's connection "
                "(%.1f on sensorwatchd's others):\n",
                static_cast<double>(ubbGets) / static_cast<double>(rounds),
                static_cast<double>(otherGets) / static_cast<double>(rounds));
    for (const auto& [destination, n] : byDestination)
    {
        std::printf("    %-40s %6.1f\n", destination.c_str(),
                    static_cast<double>(n) / static_cast<double>(rounds));
    }
    addRoundRows(work, cpuPerRound, floor100, floor400,
                 static_cast<double>(ubbGets) / static_cast<double>(rounds));
    sd_bus_unref(monitor);
    sd_bus_unref(bus);
    return 0;
}
