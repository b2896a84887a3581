// gpumetricd's PCIe link and throttle monitors on the simulated board
// (run by bench_gpumetricd_monitors.sh inside serve-board, unscaled
// clock): the CPU time of one cycle of each over eight GPUs, against its
// period and against the same calls from a bare client of the sideband
// stand-in (16 PCIe reads or 8 alarm reads, plus one Get of
// BasePowerStatus) measured in the same run; the detection latency in
// monitor readings (a degraded link, a throttle cause); and gpumetricd's
// whole CPU share with no client.

#include "viruzavo64.h"

#include "control_client.hpp"
#include "process.hpp"
#include "results.hpp"
#include "thread_cpu.hpp"

#include <sdbus-c++/sdbus-c++.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

// Counts only the time the calling thread runs, not the time it sleeps or waits for a reply. This
// makes it comparable with the schedstat figure of a monitor thread.
double threadCpuMicros()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// Returns a running total in nanoseconds, so callers subtract an earlier reading. It is -1 when
// the thread has no task directory.
long long schedNanos(int pid, const std::string& thread)
{
    const std::string task = bench::threadTaskDir(pid, thread);
    long long nanos = -1;
    if (!task.empty())
    {
        std::ifstream stat(task + "/schedstat");
        stat >> nanos;
    }
    return nanos;
}

// Answered calls of one kind of GPU n's model.
unsigned long modelCalls(int n, const std::string& call)
{
    const std::string text =
        ubbsim::control("gpu " + std::to_string(n) + " calls");
    // Looks for the name followed by "=" and reads the digits after it: in "get_alarms=57" the
    // number starts 11 characters on and gives 57. A call that is not listed counts as 0.
    const auto at = text.find(call + "=");
    return at == std::string::npos
               ? 0
               : std::stoul(text.substr(at + call.size() + 1));
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t occurrences(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos;
         at = text.find(part, at + 1))
        ++n;
    return n;
}

size_t journalEntries(const std::string& id)
{
    // Syncing first makes the journal write out what it has already received, so a fresh entry is
    // not missed by the query below.
    common::process::run({"journalctl", "--sync"});
    common::process::Options quiet;
    quiet.mergeStderr = false;
    // With "-o cat" only the message text is printed, so counting line ends counts entries of
    // one-line messages. The count covers the whole journal, so it is useful only against an
    // earlier count.
    const auto r = common::process::run(
        {"journalctl", "--no-pager", "-o", "cat", "REDFISH_MESSAGE_ID=" + id},
        quiet);
    return occurrences(r.output, "\n");
}

// Readings of GPU n by a monitor thread from the change until entry id
// appears, counted in the model's call log; -1 on time-out.
long readingsUntilEntry(int n, const std::string& change,
                        const std::string& reading, const std::string& id)
{
    // The order matters: the old entries are counted and the call log is emptied before the change
    // is made, so neither earlier entries nor earlier readings are taken for a response to it.
    const size_t before = journalEntries(id);
    ubbsim::control("gpu " + std::to_string(n) + " calllog clear");
    ubbsim::control("gpu " + std::to_string(n) + " " + change);
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < deadline)
    {
        if (journalEntries(id) > before)
        {
            // The log is fetched only once the entry has been seen, so a reading made between the
            // entry and this poll is counted as well.
            return static_cast<long>(occurrences(
                ubbsim::control("gpu " + std::to_string(n) + " calllog"),
                reading));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
}

// Unlike a wall-clock median, this leaves out the work other processes do to answer the calls:
// only the client's side of each cycle is measured.
double medianCpu(int rounds, const std::function<void()>& cycle)
{
    std::vector<double> v;
    for (int i = 0; i < rounds; ++i)
    {
        const double start = threadCpuMicros();
        cycle();
        v.push_back(threadCpuMicros() - start);
    }
    return bench::percentile(v, 0.5);
}

// A monitor's CPU per cycle of eight GPUs beside the bare client's.
void addMonitorRow(const char* monitor, double cpu, double bare, double cycles)
{
    bench::addResult(
        bench::format("%s monitor CPU per cycle (8 GPUs)", monitor),
        bench::format("%.1f us", cpu), bench::format("%.1f us", bare),
        bench::format("%.2f", cpu / bare), static_cast<int>(cycles));
}

} // namespace

int main()
{
    // The daemon's CPU figures all come from /proc under this pid, so the run cannot start without
    // it.
    const char* pidText = std::getenv("UBB_PID_gpumetricd");
    if (pidText == nullptr)
    {
        std::fprintf(stderr, "no gpumetricd pid\n");
        return 1;
    }
    const int pid = std::atoi(pidText);
    auto bus = sdbus::createSystemBusConnection();
    auto gpu7 = sdbus::createProxy(*bus, "xyz.openbmc_project.VorelService",
                                   "/xyz/openbmc_project/Vorel/GPU7");
    bool up = false;
    for (int i = 0; i < 180 && !up; ++i)
    {
        up = gpu7->getProperty("HostDriverStatus")
                 .onInterface("xyz.openbmc_project.Sensor.Value")
                 .get<bool>();
        if (!up)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (!up)
    {
        std::fprintf(stderr, "GPU7 never came up\n");
        return 1;
    }

    // 30 s of the quiet board, no client.
    const long long pcie0 = schedNanos(pid, "GPU PCIe Link s");
    // Both thread names are 15 characters long, the most Linux keeps for a thread, and have to
    // match the kernel's copy exactly.
    const long long throttle0 = schedNanos(pid, "GPU Throttle st");
    const long ticks0 =
        bench::statTicks("/proc/" + std::to_string(pid) + "/stat");
    // The calls answered by GPU 0's model serve as the cycle counter, as each monitor cycle reads
    // each GPU.
    const unsigned long pcieCalls0 = modelCalls(0, "get_pci_device_info");
    const unsigned long alarmCalls0 = modelCalls(0, "get_alarms");
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(30));
    // The real length of the window is used below, as a sleep may last longer than asked.
    const double seconds =
        std::chrono::duration<double>(Clock::now() - start).count();
    // The PCIe monitor reads two values per GPU in a cycle, so 30 new calls are 15 cycles. The
    // throttle monitor makes one get_alarms call per GPU, so its count needs no division.
    const double pcieCycles =
        (modelCalls(0, "get_pci_device_info") - pcieCalls0) / 2.0;
    const double throttleCycles =
        static_cast<double>(modelCalls(0, "get_alarms") - alarmCalls0);
    // Nanoseconds become microseconds and are spread over the cycles: 45,000,000 ns in 15 cycles
    // is 3000 us per cycle.
    const double pcieCpu =
        (schedNanos(pid, "GPU PCIe Link s") - pcie0) / 1e3 / pcieCycles;
    const double throttleCpu =
        (schedNanos(pid, "GPU Throttle st") - throttle0) / 1e3 / throttleCycles;
    // Ticks over ticks per second give CPU seconds, here for the whole process. At 100 ticks a
    // second, 9 ticks in 30 s are 0.09 / 30 = 0.003, printed as 0.300%.
    const double share =
        (bench::statTicks("/proc/" + std::to_string(pid) + "/stat") - ticks0) /
        static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;

    // The same calls from a bare client.
    auto power = sdbus::createProxy(*bus, "xyz.openbmc_project.Bootwright",
                                    "/xyz/openbmc_project/Bootwright");
    auto query = [&] {
        power->getProperty("BasePowerStatus")
            .onInterface("xyz.openbmc_project.Bootwright.Power_Status");
    };
    // The bare cycles run after the quiet window has been read out. The call counts name no
    // client, so calls made inside the window could pass for monitor cycles.
    const double barePcie = medianCpu(50, [&] {
        query();
        for (uint8_t n = 0; n < 8; ++n)
        {
            uint32_t v = 0;
            get_pci_device_info(n, 2, &v);
            get_pci_device_info(n, 3, &v);
        }
    });
    const double bareThrottle = medianCpu(50, [&] {
        query();
        for (uint8_t n = 0; n < 8; ++n)
        {
            uint32_t v = 0;
            get_alarms(n, 0, &v);
        }
    });

    // Microseconds per second are millionths, so dividing by 1e4 gives percent: 3000 us in a cycle
    // of 2 s is 3000 / 2 / 1e4 = 0.15%.
    std::printf("PCIe monitor cycle (8 GPUs): %.1f s, CPU %8.1f us "
                "(%.4f%% of the cycle)\n",
                seconds / pcieCycles, pcieCpu,
                pcieCpu / (seconds / pcieCycles) / 1e4);
    std::printf("  bare client: 16 reads + 1 Get, CPU p50 %8.1f us; "
                "monitor / bare %.2f\n",
                barePcie, pcieCpu / barePcie);
    std::printf("throttle monitor cycle (8 GPUs): %.1f s, CPU %8.1f us "
                "(%.4f%% of the cycle)\n",
                seconds / throttleCycles, throttleCpu,
                throttleCpu / (seconds / throttleCycles) / 1e4);
    std::printf("  bare client: 8 reads + 1 Get, CPU p50 %8.1f us; "
                "monitor / bare %.2f\n",
                bareThrottle, throttleCpu / bareThrottle);
    std::printf("gpumetricd CPU share, three monitors, no client: %.3f%%\n",
                share * 100);
    addMonitorRow("PCIe", pcieCpu, barePcie, pcieCycles);
    addMonitorRow("throttle", throttleCpu, bareThrottle, throttleCycles);
    bench::addResult("gpumetricd CPU share, no client",
                     bench::format("%.3f %%", share * 100), "", "", 1);

    // Only reads with argument 2 by the thread tagged GPU_PCIe are counted. That is one per cycle,
    // so the number of readings is also the number of cycles.
    const long link = readingsUntilEntry(
        2, "set pci_info_2 4", "get_pci_device_info 2 @GPU_PCIe",
        "ResourceEvent.1.2.1.ResourcePerfChange");
    // Ends the degraded state before the throttle measurement begins, which uses another GPU and
    // another message id.
    ubbsim::control("gpu 2 set pci_info_2 5");
    const long cause =
        readingsUntilEntry(3, "set alarms 1", "get_alarms 0 @GPU_Throttle",
                           "ResourceEvent.1.2.1.ResourceStatusChangedWarning");
    ubbsim::control("gpu 3 set alarms 0");
    std::printf("degraded link to its entry: %ld monitor readings "
                "(cycles)\n",
                link);
    std::printf("throttle cause to its entry: %ld monitor readings "
                "(cycles)\n",
                cause);
    bench::addResult("degraded link to its entry",
                     bench::format("%ld monitor readings", link), "", "", 1);
    bench::addResult("throttle cause to its entry",
                     bench::format("%ld monitor readings", cause), "", "", 1);
    // A time-out in either measurement, returned as -1, makes the run fail, but only after the
    // results have been printed and recorded.
    return link < 0 || cause < 0 ? 1 : 0;
}
