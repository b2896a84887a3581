// Measures one gen3 programming run of the real railflash on the simulated
// board.  Outside the board environment it runs itself inside one.
//
// The run's fixed waits (OAM selection 100 ms, 8 device opens of 10 ms,
// three CRC reads 100 ms apart, the programmer's 2 s + 2 s) are scaled
// down with UBB_TIME_SCALE, and their scaled share is taken off the wall
// time; what is left is railflash's own time and the simulated bus's.

#include "control_client.hpp"
#include "process.hpp"
#include "time.hpp"

#include <signal.h>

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

double runOnceMs(const std::string& folder)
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
    return std::chrono::duration<double, std::milli>(end - start).count();
}

int inside()
{
    int standin = common::process::spawnDetached(
        {std::string(BUILD_DIR) + "/railflash/test/bootwright_standin"});
    common::process::run(
        {"busctl", "--timeout=5", "wait", "xyz.openbmc_project.Bootwright"});
    common::time::sleepFor(std::chrono::milliseconds(300));
    namespace fs = std::filesystem;
    std::string folder = "/tmp/bench-railflash-gen3";
    fs::remove_all(folder);
    fs::copy(std::string(SOURCE_DIR) + "/railflash/test/fixtures/oam_gen3",
             folder, fs::copy_options::recursive);

    std::vector<double> wall;
    size_t bytes = 0;
    for (int i = 0; i < runs; ++i)
    {
        wall.push_back(runOnceMs(folder));
        bytes = 0;
        for (const auto& d : devices)
        {
            bytes += wireBytes(ubbsim::control("trace " + d));
        }
    }
    std::sort(wall.begin(), wall.end());
    double median = wall[wall.size() / 2];
    double own = median - fixedWaitsMs * scale;
    double floorMs = bytes * 9.0 / 400000.0 * 1000.0;
    std::printf("gen3 programming run (median of %d)\n", runs);
    std::printf("  bytes on the bus          %zu\n", bytes);
    std::printf("  400 kHz floor             %.3f ms\n", floorMs);
    std::printf("  wall time (waits x%.3f)   %.3f ms\n", scale, median);
    std::printf("  outside the fixed waits   %.3f ms\n", own);
    std::printf("  ratio to the floor        %.1f\n", own / floorMs);
    std::printf("  fixed waits (unscaled)    %.0f ms\n", fixedWaitsMs);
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
