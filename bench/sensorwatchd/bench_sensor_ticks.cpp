// sensorwatchd's sensor objects with the shipped sensor configuration
// (the common file, the per-OAM file for eight OAMs and the UBB file; the
// die temperatures, which read the sideband link, left out), each ticking
// once a second on one sd-event loop, with steady readings and the OAM
// side ready.  Run inside board-env --no-board (a system bus).  Reports:
//   - CPU time of the loop per sensor tick, against the 1 s period;
//   - the loop's tick jitter (a probe timer's lateness, p50/p99);
//   - a floor measured here: one ordered-map lookup, one atomic load, one
//     PropertiesChanged emission;
//   - allocations per tick after start-up;
//   - PropertiesChanged signals per second with steady inputs.

#include "event_timer.hpp"
#include "oam_boot.hpp"
#include "read_tables.hpp"
#include "reading_store.hpp"
#include "results.hpp"
#include "sensor_config.hpp"
#include "sensor_interfaces.hpp"
#include "vorel_sensor.hpp"

#include <sys/resource.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace
{
// Counts calls to the replaced operator new below, process-wide. Memory that C libraries such as
// sd-bus take straight from malloc does not pass through it.
std::atomic<long> allocations{0};
}

// Replaces the global allocator for the whole program, so allocations made inside the sensor
// classes and the standard containers are counted without touching their code.
void* operator new(size_t size)
{
    // Relaxed order is enough, because the value is only a tally and no other data is published
    // through it.
    allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which here would be taken for a failure, so a zero-size request
    // asks for one byte.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
// Must pair with the malloc above; the sized form below is the one a compiler may call when it
// knows the object's size.
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}

namespace
{

using namespace sensorwatchd;
using Clock = std::chrono::steady_clock;

// User plus system time of the calling thread alone, so it has to be read on the thread that runs
// the event loop.
double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Takes the vector by value so that sorting leaves the caller's samples in order. The index is
// truncated: with 20 samples, p = 0.99 gives 0.99 * 19 = 18.81, so element 18, the second largest.
// An empty vector yields 0.
double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[static_cast<size_t>(p * (v.size() - 1))];
}

// Mean wall time of n back-to-back calls, loop overhead included. A callable without a visible
// effect could be optimised away, which is why the callers write to a volatile.
template <class F>
double nsPerCall(F&& f, int n)
{
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i)
        f();
    return std::chrono::duration<double, std::nano>(Clock::now() - start)
               .count() /
           n;
}

// Fills the shared state once, before the sensors are built. Nothing in this program changes these
// readings afterwards, so signals after the warm-up do not come from moving inputs.
void steadyBoard()
{
    base_pwr_status = 1;
    basePowerSettling = 0;
    readingStore.oamPresentMask = 0xFF;
    for (unsigned n = 0; n < oamCount; ++n)
    {
        oam_not_booted[n] = 0;
        readingStore.gpuPower[n] = 300;
        readingStore.hbmTemp[n] = 60;
        readingStore.dieTemp[n] = 55;
        readingStore.oamSetupDone[n] = true;
        readingStore.hostDriverUp[n] = true;
        for (unsigned r = 0; r < oamVrRailCount; ++r)
        {
            readingStore.oamVrTemp[r][n] = 50;
            readingStore.oamVrCurrent[r][n] = 12.5;
            readingStore.oamVrVoltage[r][n] = 0.85;
        }
    }
    readingStore.ubbPower = 3400;
}

// The match passes its counter as user data. It runs from the event loop on the main thread, so a
// plain long suffices; returning 0 lets the message go on to other handlers.
int countSignal(sd_bus_message*, void* counter, sd_bus_error*)
{
    ++*static_cast<long*>(counter);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string src = argc > 1 ? argv[1] : ".";
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    auto known = [](const std::string& name) {
        // "GPU_5_DIE_TEMP" has 4 + 1 + 9 = 14 characters, so the suffix is compared from index 5
        // and exactly one character stands for the number.
        const bool sideband = name.rfind("GPU_", 0) == 0 && name.size() == 14 &&
                              name.compare(5, 9, "_DIE_TEMP") == 0;
        return sensorReadFunctions.count(name) != 0 && !sideband;
    };
    std::vector<SensorConfig> configs;
    loadSensorConfigs(configs,
                      src + "/sim/env/sensor-config/common_vorel_config.json",
                      ConfigScope::common, -1, known);
    const std::string bundle =
        src + "/sim/env/ro-image/var/lib/images/A/vr-bundle/";
    for (int n = 0; n < 8; ++n)
        loadSensorConfigs(configs, bundle + "OAMVRx1/oam_vorel_config.json",
                          ConfigScope::oam, n, known);
    loadSensorConfigs(configs, bundle + "UBBVRx1/ubb_vorel_config_QZ700.json",
                      ConfigScope::ubb, -1, known);
    steadyBoard();

    sd_event* event = nullptr;
    sd_bus* bus = nullptr;
    sd_bus* watcher = nullptr;
    // The watcher is a separate connection from the sensors' bus, so a signal is counted only
    // after it has really travelled through the bus daemon.
    if (sd_event_default(&event) < 0 || sd_bus_default_system(&bus) < 0 ||
        sd_bus_open_system(&watcher) < 0)
    {
        std::fprintf(stderr, "bench_sensor_ticks: no system bus\n");
        return 1;
    }
    sd_bus_request_name(bus, "xyz.openbmc_project.VorelMon", 0);
    std::vector<std::unique_ptr<VorelSensor>> sensors;
    // Each sensor is handed the address of its element in configs. Loading has to be finished
    // before this loop, since a growing vector would move the elements.
    for (auto& c : configs)
    {
        sensors.push_back(std::make_unique<VorelSensor>(
            bus, event, "/xyz/openbmc_project/sensors/" + c.subdir + c.name, &c,
            sensorReadFunctions.at(c.name)));
    }
    sd_bus_slot* om = nullptr;
    sd_bus_add_object_manager(bus, &om, "/xyz/openbmc_project/sensors");
    sd_bus_attach_event(bus, event, SD_EVENT_PRIORITY_NORMAL);

    long changes = 0;
    const char* unique = nullptr;
    // Matching on the connection's unique name keeps PropertiesChanged signals from other
    // processes on the same bus out of the count.
    sd_bus_get_unique_name(bus, &unique);
    const std::string rule = std::string("type='signal',sender='") + unique +
                             "',member='PropertiesChanged'";
    sd_bus_add_match(watcher, nullptr, rule.c_str(), countSignal, &changes);
    sd_bus_attach_event(watcher, event, SD_EVENT_PRIORITY_NORMAL);

    // The loop's lateness, seen by a 1 s probe timer among the sensors.
    std::vector<double> lateMs;
    auto expected = Clock::now() + std::chrono::seconds(1);
    common::sdevent::Timer probe(event, [&] {
        const auto now = Clock::now();
        lateMs.push_back(
            std::chrono::duration<double, std::milli>(now - expected).count());
        // Advances from the previous due time and not from now, so a late tick does not hide later
        // delay: ticks at 1.002 s and 2.003 s record 2 ms and 3 ms.
        expected += std::chrono::seconds(1);
    });
    probe.restart(std::chrono::seconds(1));

    auto runFor = [&](int s) {
        const auto end = Clock::now() + std::chrono::seconds(s);
        // The timeout is in microseconds: sd_event_run waits at most 100 ms for an event, so the
        // end time is checked even when the loop is idle.
        while (Clock::now() < end)
            sd_event_run(event, 100'000);
    };
    runFor(3); // the first ticks publish the steady values once
    lateMs.clear();
    changes = 0;
    const long allocBefore = allocations.load();
    const double cpuBefore = cpuSeconds();
    runFor(seconds);
    const double cpu = cpuSeconds() - cpuBefore;
    const long allocs = allocations.load() - allocBefore;
    // Taken before the floor measurement, which emits signals of its own on the same connection.
    const long signalsSeen = changes;
    // Derived, not counted: with one tick per sensor per second, 100 sensors over 20 s make 2000
    // ticks.
    const double ticks = static_cast<double>(sensors.size()) * seconds;

    // The floor.
    volatile double sink = 0;
    const std::string name = "OAM_5_VDD18_VR_TEMP";
    const double lookupNs = nsPerCall(
        [&] {
            sink = sink + static_cast<double>(sensorReadFunctions.count(name));
        },
        200000);
    // The first index is the rail and the second the OAM, as in steadyBoard.
    const double loadNs = nsPerCall(
        [&] { sink = sink + readingStore.oamVrTemp[2][5].load(); }, 2000000);
    const std::string path =
        "/xyz/openbmc_project/sensors/temperature/" + configs.front().name;
    const double emitNs = nsPerCall(
        [&] {
            sd_bus_emit_properties_changed(bus, path.c_str(),
                                           common::sensors::valueInterface,
                                           "Value", nullptr);
            // Without the flush the message could remain in the send queue, and the timing would
            // miss the write to the socket.
            sd_bus_flush(bus);
        },
        2000);
    const double floorNs = lookupNs + loadNs + emitNs;
    // CPU seconds to nanoseconds per tick: 0.2 s over 2000 ticks is 100000 ns, printed as 100 us
    // or 0.01 % of the period. The probe and the watcher run on the same thread, so their share is
    // included.
    const double perTickNs = cpu * 1e9 / ticks;

    std::printf("sensors: %zu at 1 s, %d s measured\n", sensors.size(),
                seconds);
    std::printf("CPU per sensor tick: %.2f us (%.4f %% of the 1 s period); "
                "loop CPU %.2f %% of one core\n",
                perTickNs / 1000, perTickNs / 1e9 * 100, cpu / seconds * 100);
    std::printf("floor: map lookup %.0f ns + atomic load %.1f ns + "
                "PropertiesChanged %.1f us = %.2f us; tick / floor = %.2f\n",
                lookupNs, loadNs, emitNs / 1000, floorNs / 1000,
                perTickNs / floorNs);
    std::printf("loop tick jitter (probe lateness): p50 %.2f ms, p99 %.2f ms "
                "against the 1000 ms period\n",
                percentile(lateMs, 0.5), percentile(lateMs, 0.99));
    std::printf("allocations per tick after start-up: %.4f (%ld in %.0f "
                "ticks)\n",
                static_cast<double>(allocs) / ticks, allocs, ticks);
    std::printf("PropertiesChanged per second, steady inputs: %.2f (floor 0)\n",
                static_cast<double>(signalsSeen) / seconds);
    const int tickCount = static_cast<int>(ticks);
    bench::addResult("CPU per sensor tick",
                     bench::format("%.2f us", perTickNs / 1000),
                     bench::format("%.2f us", floorNs / 1000),
                     bench::format("%.2f", perTickNs / floorNs), tickCount);
    bench::addResult("sensor loop tick jitter",
                     bench::format("p50 %.2f ms (p99 %.2f)",
                                   percentile(lateMs, 0.5),
                                   percentile(lateMs, 0.99)),
                     "", "", static_cast<int>(lateMs.size()));
    bench::addResult("allocations per sensor tick",
                     bench::format("%.4f", static_cast<double>(allocs) / ticks),
                     "", "", tickCount);
    bench::addResult(
        "PropertiesChanged with steady inputs",
        bench::format("%.2f /s", static_cast<double>(signalsSeen) / seconds),
        "0 /s", "", 1);
    // The sensors were built on this bus and event loop, so they go first, then the object manager
    // slot, the connections and the loop.
    sensors.clear();
    sd_bus_slot_unref(om);
    sd_bus_flush_close_unref(watcher);
    sd_bus_flush_close_unref(bus);
    sd_event_unref(event);
    // Multiplying by 0 makes the exit status 0 while still reading sink. The sum is at most 200000
    // + 2000000 * 50 = 100200000, which fits an int.
    return static_cast<int>(sink) * 0;
}
