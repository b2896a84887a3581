// Measures one gen3 programming run of the real railflash on the simulated
// board.  Outside the board environment it runs itself inside one.
//
// Two parts of a run, each against its own floor:
//   - programming: from the first to the last transaction the board saw on
//     the three devices (ubbsim's trace span), less the fixed waits (OAM
//     selection 100 ms, 8 device opens of 10 ms, three CRC reads 100 ms
//     apart, the programmer's 2 s + 2 s, all scaled down with
//     UBB_TIME_SCALE); floor: the bytes on a 400 kHz bus;
//   - the rest of the wall time (process start, D-Bus set-up and the
//     property writes, exit); floor: starting /bin/true plus a bare
//     sd_bus_open_system and one property write, measured in the same run.

#include "control_client.hpp"
#include "process.hpp"
#include "results.hpp"

#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace
{

constexpr double scale = 0.001;
constexpr double fixedWaitsMs = 100 + 8 * 10 + 3 * 100 + 2000 + 2000;
constexpr int runs = 7;

const std::vector<std::string> devices = {"3 0x56", "2 0x70", "2:3 0x5a"};

// Bytes on the wire of a trace: an address byte per message, its data
// bytes and a PEC byte where one went.
size_t wireBytes(const std::string& trace)
{
    size_t bytes = 0;
    std::istringstream in(trace);
    std::string token;
    bool inMessage = false;
    while (in >> token)
    {
        std::string t = token;
        t.erase(std::remove_if(t.begin(), t.end(),
                               [](char c) { return c == ',' || c == ';'; }),
                t.end());
        if (t == "w" || t == "r")
        {
            ++bytes; // address
            inMessage = true;
        }
        else if (inMessage && t.size() == 2 && std::isxdigit(t[0]) &&
                 std::isxdigit(t[1]))
        {
            ++bytes;
        }
    }
    return bytes;
}

int outside(char* self)
{
    common::process::Options options;
    options.env = {std::string("UBB_SOURCE_DIR=") + SOURCE_DIR,
                   std::string("UBB_BUILD_DIR=") + BUILD_DIR};
    auto result = common::process::run({BOARD_ENV, self}, options);
    std::fputs(result.output.c_str(), stdout);
    return result.exited ? result.exitCode : 1;
}

using Ms = std::chrono::duration<double, std::milli>;

struct Run
{
    double wallMs;
    double programmingMs; // first to last bus transaction
};

// First and last transaction time (µs) over the traced devices.
std::pair<long long, long long> busSpan()
{
    long long first = 0;
    long long last = 0;
    for (const auto& d : devices)
    {
        std::istringstream in(ubbsim::control("trace " + d + " span"));
        long long count = 0;
        long long f = 0;
        long long l = 0;
        in >> count >> f >> l;
        if (count == 0)
        {
            continue;
        }
        first = first == 0 ? f : std::min(first, f);
        last = std::max(last, l);
    }
    return {first, last};
}

// The floor of what surrounds the programming: a process start, and a bare
// connection to the system bus with one property write.
double startAndBusFloorMs()
{
    auto start = std::chrono::steady_clock::now();
    common::process::run({"/bin/true"});
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0)
    {
        std::fprintf(stderr, "sd_bus_open_system failed\n");
        std::exit(1);
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_set_property(
        bus, "xyz.openbmc_project.Bootwright",
        "/xyz/openbmc_project/Bootwright/VR_Info",
        "xyz.openbmc_project.Bootwright.VR_Info.OAM_3", "VR_CONFIG_VERSION",
        &error, "s", "");
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    auto end = std::chrono::steady_clock::now();
    if (r < 0)
    {
        std::fprintf(stderr, "property write failed: %d\n", r);
        std::exit(1);
    }
    return Ms(end - start).count();
}

Run runOnce(const std::string& folder)
{
    ubbsim::control("reg set 2:3 0x5a 0x94 0");
    for (const auto& d : devices)
    {
        ubbsim::control("trace " + d + " clear");
    }
    common::process::Options options;
    options.env = {"UBB_TIME_SCALE=" + std::to_string(scale)};
    auto start = std::chrono::steady_clock::now();
    auto result =
        common::process::run({std::string(BUILD_DIR) + "/railflash/railflash",
                              "oam", "3", folder, "true", "false", "false"},
                             options);
    auto end = std::chrono::steady_clock::now();
    if (!result.exited || result.exitCode != 0)
    {
        std::fprintf(stderr, "railflash failed:\n%s\n", result.output.c_str());
        std::exit(1);
    }
    const auto [first, last] = busSpan();
    return {Ms(end - start).count(), static_cast<double>(last - first) / 1000};
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Up to 30 s of real time for busName to get an owner.
bool waitForName(const char* busName)
{
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0)
    {
        return false;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool owned = false;
    while (!owned && std::chrono::steady_clock::now() < deadline)
    {
        sd_bus_message* reply = nullptr;
        int has = 0;
        if (sd_bus_call_method(bus, "org.freedesktop.DBus",
                               "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", nullptr, &reply, "s",
                               busName) >= 0 &&
            sd_bus_message_read(reply, "b", &has) >= 0)
        {
            owned = has != 0;
        }
        sd_bus_message_unref(reply);
        if (!owned)
        {
            usleep(20000);
        }
    }
    sd_bus_flush_close_unref(bus);
    return owned;
}

int inside()
{
    int standin = common::process::spawnDetached(
        {STANDIN});
    if (!waitForName("xyz.openbmc_project.Bootwright"))
    {
        std::fprintf(stderr, "the bootwright stand-in did not come up\n");
        return 1;
    }
    namespace fs = std::filesystem;
    std::string folder = "/tmp/bench-railflash-gen3";
    fs::remove_all(folder);
    fs::copy(std::string(SOURCE_DIR) + "/railflash/test/fixtures/oam_gen3",
             folder, fs::copy_options::recursive);

    std::vector<double> wall;
    std::vector<double> programming;
    std::vector<double> floors;
    size_t bytes = 0;
    for (int i = 0; i < runs; ++i)
    {
        const Run run = runOnce(folder);
        wall.push_back(run.wallMs);
        programming.push_back(run.programmingMs);
        floors.push_back(startAndBusFloorMs());
        bytes = 0;
        for (const auto& d : devices)
        {
            bytes += wireBytes(ubbsim::control("trace " + d));
        }
    }
    const double wallMs = median(wall);
    const double programmingMs = median(programming);
    const double ownMs = programmingMs - fixedWaitsMs * scale;
    const double busFloorMs = bytes * 9.0 / 400000.0 * 1000.0;
    const double aroundMs = wallMs - programmingMs;
    const double aroundFloorMs = median(floors);
    std::printf("gen3 programming run (median of %d, fixed waits x%.3f)\n",
                runs, scale);
    std::printf("  wall time, process start to exit   %8.3f ms\n", wallMs);
    std::printf("  programming phase (bus busy)       %8.3f ms\n",
                programmingMs);
    std::printf("    less its fixed waits             %8.3f ms\n", ownMs);
    std::printf("    bytes on the bus                 %8zu\n", bytes);
    std::printf("    400 kHz floor                    %8.3f ms\n", busFloorMs);
    std::printf("    ratio to the floor               %8.1f\n",
                ownMs / busFloorMs);
    std::printf("  start, D-Bus set-up, exit          %8.3f ms\n", aroundMs);
    std::printf("    floor (/bin/true + bus + 1 write)%8.3f ms\n",
                aroundFloorMs);
    std::printf("    ratio to the floor               %8.1f\n",
                aroundMs / aroundFloorMs);
    std::printf("  fixed waits (unscaled)             %8.0f ms\n",
                fixedWaitsMs);
    const auto [wallLow, wallHigh] =
        std::minmax_element(wall.begin(), wall.end());
    const auto [low, high] =
        std::minmax_element(programming.begin(), programming.end());
    const double waitsMs = fixedWaitsMs * scale;
    bench::addResult("railflash gen3 run, wall time",
                     bench::format("%.1f ms (min %.1f, max %.1f)", wallMs,
                                   *wallLow, *wallHigh),
                     "", "", runs);
    bench::addResult("railflash gen3 programming, less fixed waits",
                     bench::format("%.1f ms (min %.1f, max %.1f)", ownMs,
                                   *low - waitsMs, *high - waitsMs),
                     bench::format("%.1f ms (400 kHz bus)", busFloorMs),
                     bench::format("%.1f", ownMs / busFloorMs), runs);
    bench::addResult("railflash gen3 start, D-Bus set-up, exit",
                     bench::format("%.1f ms", aroundMs),
                     bench::format("%.1f ms", aroundFloorMs),
                     bench::format("%.1f", aroundMs / aroundFloorMs), runs);
    if (standin > 0)
    {
        kill(standin, SIGTERM);
    }
    return 0;
}

} // namespace

int main(int /*argc*/, char** argv)
{
    const char* in = std::getenv("UBB_IN_BOARD_ENV");
    if (in == nullptr || std::string(in) != "1")
    {
        return outside(argv[0]);
    }
    return inside();
}
