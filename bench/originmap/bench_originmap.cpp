// originmap's time per run against the floor of any program the system
// logger starts: a trivial C++ program that exits at once.  Both are
// started the same way, alternately, in the same run.  The map is a
// generated one of a few hundred kilobytes at the real path (run in the
// board environment, whose /usr/share is private).

#include "process.hpp"
#include "results.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{

using nlohmann::json;

// Builds 80 registries of 30 entries, 2400 in all, as ballast around the one that the run asks
// for. Returns the size of the file as text, rounded down to whole KiB.
std::string writeMap()
{
    json registry;
    for (int id = 0; id < 80; ++id)
    {
        json entries = json::array();
        for (int e = 0; e < 30; ++e)
        {
            // Ids step by 100 with only 30 entries each, so no two entries share a number.
            entries.push_back(
                {{"trov", "TROV-" + std::to_string(id * 100 + e)},
                 {"origin",
                  {"/redfish/v1/Chassis/OAM_" + std::to_string(e % 8)}},
                 {"Arg1", {"OAM_.*_TEMP_" + std::to_string(e), ".*_STATUS"}},
                 {"Arg2", {".*"}},
                 {"Arg3", json::array()}});
        }
        registry["Message" + std::to_string(id)] = entries;
    }
    // The registry named on the command line has two entries: the first limits Arg1 to a pattern
    // unlike the UBB_TEMP passed, the second has no argument patterns.
    registry["TransferFailed"] = json::array(
        {{{"trov", "miss"}, {"Arg1", {"nothing"}}}, {{"trov", "TROV-UBB"}}});
    const json map = {
        {"EventMatchRules",
         json::array({{{"MessageRegistries", {{"Registry", registry}}}}})}};
    std::filesystem::create_directories("/usr/share/rsyslog");
    const std::string text = map.dump(2);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the first timed run.
    std::ofstream("/usr/share/rsyslog/SMC_RF_TROV_map.json") << text;
    return std::to_string(text.size() / 1024) + " KiB";
}

// Covers starting the program and waiting for it to end. The clock is stopped before the result is
// checked, and a failed run ends the whole benchmark, because its time would distort the median.
double milliseconds(const std::vector<std::string>& argv)
{
    common::process::Options options;
    options.searchPath = false;
    const auto start = std::chrono::steady_clock::now();
    const auto r = common::process::run(argv, options);
    const std::chrono::duration<double, std::milli> took =
        std::chrono::steady_clock::now() - start;
    if (!r.ok())
    {
        std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(),
                     r.output.c_str());
        std::exit(1);
    }
    return took.count();
}

// Sorts a copy, so the caller's samples keep their order. With 200 samples it returns the element
// at index 100, the upper of the middle two. The list must not be empty.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main()
{
    const char* build = std::getenv("UBB_BUILD_DIR");
    const std::string dir = build ? build : "build";
    const std::vector<std::string> originmap{
        dir + "/originmap/originmap", "TransferFailed", "UBB_TEMP", "", "", ""};
    const std::vector<std::string> floor{dir + "/bench/originmap/trivial_exit"};
    const std::string size = writeMap();
    std::vector<double> mapped;
    std::vector<double> trivial;
    // Taking turns spreads any drift in the machine's load over both programs.
    for (int i = 0; i < 200; ++i)
    {
        mapped.push_back(milliseconds(originmap));
        trivial.push_back(milliseconds(floor));
    }
    const double m = median(mapped);
    const double t = median(trivial);
    std::printf("originmap, map of %s: %.2f ms a run (median of 200)\n",
                size.c_str(), m);
    std::printf("trivial program that exits: %.2f ms a run\n", t);
    std::printf("originmap above the floor: %.2f ms (x%.2f)\n", m - t, m / t);
    const auto [low, high] = std::minmax_element(mapped.begin(), mapped.end());
    bench::addResult(
        "originmap run, map of " + size,
        bench::format("%.2f ms (min %.2f, max %.2f)", m, *low, *high),
        bench::format("%.2f ms", t), bench::format("%.2f", m / t),
        static_cast<int>(mapped.size()));
    return 0;
}
