// reportseed's run time without its mandated 10 s wait, on a full-size
// sensor configuration, against the bare D-Bus round trips it makes (the
// same calls with the same arguments, made directly on the stand-ins and
// timed in the same run).  Runs in the board environment: the GPIO
// stand-in, the telemetry stand-in; this program starts logkeeperd and
// serves bootwright's VR folders itself.

#include "process.hpp"
#include "report_metrics.hpp"
#include "results.hpp"
#include "sensor_config.hpp"

#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;
using Metric =
    sdbus::Struct<sdbus::ObjectPath, std::string, std::string, std::string>;

// Handed to reportseed as UBB_TIME_SCALE and used again to work out the wait to subtract, so both
// must come from this one constant.
constexpr double timeScale = 0.001;
// Also the value served as VR_CONFIG_DIR, which is how reportseed is pointed at the first two
// files. It has to be defined before files, whose initialisers use it.
const std::string folder = "/var/lib/images/A/vr-bundle/bench";
// The order matters: expectedReports casts an index into this array to reportseed::ConfigType.
const std::string files[] = {folder + "/oam_vorel_config.json",
                             folder + "/ubb_vorel_config_QZ750.json",
                             "/var/lib/bootwright/common_vorel_config.json",
                             "/etc/retimerMon/retimer_config.json"};

// Creates missing parent directories and replaces an existing file. The stream is a temporary, so
// the file is flushed and closed by the time the function returns.
void write(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(
        std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

// Builds n JSON members without the enclosing braces, so that callers can join several groups in
// one object. With prefix "HBM_" and n = 2 the keys are HBM_0_TEMP and HBM_1_TEMP, separated by a
// comma; n = 0 gives an empty string, which must not be joined with a comma.
std::string members(const std::string& prefix, int n, const char* subdir)
{
    std::string text;
    for (int i = 0; i < n; ++i)
    {
        text += (text.empty() ? "" : ",\n") + std::string("\"") + prefix +
                std::to_string(i) + "_TEMP\": {\"Subdir\": \"" + subdir +
                "\", \"Frequency\": 1, \"Window_size\": 1}";
    }
    return text;
}

// About 60 keys per OAM (with their rail status sensors: ~900 sensors),
// and some dozens on the board.
void writeFullConfig()
{
    // Two groups of 30 make the 60 keys. Their prefixes differ, which keeps the keys unique within
    // the object.
    write(files[0], "{" + members("VDD_RAIL_", 30, "temperature/") + ",\n" +
                        members("HBM_", 30, "power/") + "}");
    write(files[1], "{" + members("UBB_SENSOR_", 60, "temperature/") + "}");
    write(files[2], "{" + members("GPU_MEMORY_", 20, "temperature/") + ",\n" +
                        members("UBB_INLET_", 20, "temperature/") + "}");
    write(files[3], "{" + members("RETIMER_X", 16, "temperature/") + "}");
}

// Works out the metrics with reportseed's own functions, so the bare calls carry the same
// arguments as the program's. The configuration files must be written first. The result runs
// parallel to reportseed::reportIds: entry i holds the metrics of report i.
std::vector<std::vector<Metric>> expectedReports()
{
    std::vector<reportseed::SensorEntry> list;
    for (int t = 0; t < 4; ++t)
    {
        // One list goes through all four calls, and the report selection below then works on the
        // combined sensors.
        reportseed::buildSensorList(list, files[t],
                                    static_cast<reportseed::ConfigType>(t));
    }
    std::vector<std::vector<Metric>> out;
    for (const auto& id : reportseed::reportIds)
    {
        std::vector<Metric> metrics;
        for (const auto& m : reportseed::selectReportMetrics(id, list))
        {
            metrics.emplace_back(sdbus::ObjectPath(m.sensorPath), m.mode,
                                 m.metricName, m.readingUri);
        }
        out.push_back(std::move(metrics));
    }
    std::printf("sensors in the list: %zu\n", list.size());
    return out;
}

// The calls reportseed makes, made bare: 2 Gets, 4 Deletes, 4 AddReports,
// 1 AddNVLog.
Ms bareRoundTrips(sdbus::IConnection& bus,
                  const std::vector<std::vector<Metric>>& reports)
{
    // The clock also covers creating the proxies and packing the arguments. A call that fails
    // throws sdbus::Error, so a time is returned only when every call was answered.
    const auto start = Clock::now();
    auto vrInfo = sdbus::createProxy(bus, "xyz.openbmc_project.Bootwright",
                                     "/xyz/openbmc_project/Bootwright/VR_Info");
    for (const char* board : {"OAM_0", "UBB"})
    {
        sdbus::Variant v;
        vrInfo->callMethod("Get")
            .onInterface("org.freedesktop.DBus.Properties")
            .withArguments(
                std::string("xyz.openbmc_project.Bootwright.VR_Info.") + board,
                std::string("VR_CONFIG_DIR"))
            .storeResultsTo(v);
    }
    // Deletes come before the AddReports because both use the same report IDs. In main a
    // reportseed run precedes each call of this function, and the next one follows it, so both
    // sides start with the reports of the other in place.
    for (const auto& id : reportseed::reportIds)
    {
        sdbus::createProxy(bus, "xyz.openbmc_project.Telemetry",
                           "/xyz/openbmc_project/Telemetry/Reports/"
                           "TelemetryService/" +
                               id)
            ->callMethod("Delete")
            .onInterface("xyz.openbmc_project.Object.Delete");
    }
    auto manager = sdbus::createProxy(bus, "xyz.openbmc_project.Telemetry",
                                      "/xyz/openbmc_project/Telemetry/Reports");
    // Pairs reports[i] with reportIds[i], which relies on expectedReports having kept that order.
    for (size_t i = 0; i < reports.size(); ++i)
    {
        std::string reply;
        manager->callMethod("AddReport")
            .onInterface("xyz.openbmc_project.Telemetry.ReportManager")
            .withArguments("TelemetryService/" + reportseed::reportIds[i],
                           std::string("OnRequest"), true, true, uint64_t{0},
                           reports[i])
            .storeResultsTo(reply);
    }
    sdbus::createProxy(bus, "xyz.openbmc_project.ZalvoLog",
                       "/xyz/openbmc_project/ZalvoLog")
        ->callMethod("AddNVLog")
        .onInterface("xyz.openbmc_project.ZalvoLog.API")
        .withArguments(std::string("SMC boot ready."),
                       std::string("Information"), std::string("SMCBoot"),
                       std::map<std::string, std::string>{});
    return Clock::now() - start;
}

// Times the whole process from spawn to exit, so start-up and the reading of the configuration
// count, unlike in bareRoundTrips, whose arguments are prepared beforehand.
Ms reportseedRun(const std::string& build)
{
    common::process::Options options;
    options.searchPath = false;
    options.env = {"UBB_TIME_SCALE=" + std::to_string(timeScale)};
    const auto start = Clock::now();
    const auto r =
        common::process::run({build + "/reportseed/reportseed"}, options);
    const Ms took = Clock::now() - start;
    // The exit status alone isn't enough: the success message must be in the output too, or a run
    // that added no reports could pass as a fast one.
    if (!r.ok() ||
        r.output.find("All report added successfully") == std::string::npos)
    {
        std::fprintf(stderr, "reportseed failed:\n%s\n", r.output.c_str());
        std::exit(1);
    }
    // The wait is 10,000 ms x 0.001 = 10 ms at this scale, so a run of 35 ms counts as 25 ms.
    return took - Ms(10'000 * timeScale);
}

// Asks up to 500 times, 20 ms apart, so it gives up after at least 10 s. NameHasOwner only queries
// the bus and doesn't start the service.
bool waitForName(sdbus::IConnection& bus, const std::string& name)
{
    auto dbus = sdbus::createProxy(bus, "org.freedesktop.DBus",
                                   "/org/freedesktop/DBus");
    for (int i = 0; i < 500; ++i)
    {
        bool has = false;
        dbus->callMethod("NameHasOwner")
            .onInterface("org.freedesktop.DBus")
            .withArguments(name)
            .storeResultsTo(has);
        if (has)
        {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Takes a copy, so the caller's values keep their order. Seven values give index 3, the fourth
// smallest; an even count would give the upper of the middle two, and an empty vector isn't
// allowed.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main()
{
    const char* env = std::getenv("UBB_BUILD_DIR");
    const std::string build = env ? env : "build";
    writeFullConfig();
    const auto reports = expectedReports();

    // Two connections keep the roles apart: this one serves the VR folders from its own event loop
    // thread, while client makes the blocking calls.
    auto service = sdbus::createSystemBusConnection();
    auto vrInfo = sdbus::createObject(
        *service, "/xyz/openbmc_project/Bootwright/VR_Info");
    for (const char* board : {"OAM_0", "UBB"})
    {
        vrInfo->registerProperty("VR_CONFIG_DIR")
            .onInterface(
                std::string("xyz.openbmc_project.Bootwright.VR_Info.") + board)
            .withGetter([] { return folder; });
    }
    vrInfo->finishRegistration();
    // The name is requested after the properties are registered, so whoever sees the name can
    // already read both folders.
    service->requestName("xyz.openbmc_project.Bootwright");
    // Serving has to run in the background, because main blocks while reportseed runs and asks for
    // the folders.
    service->enterEventLoopAsync();

    auto client = sdbus::createSystemBusConnection();
    const int logkeeperd = common::process::spawnDetached(
        {build + "/logkeeperd/logkeeperd"}, {true, false, {}, "/dev/null"});
    // A successful spawn doesn't mean the daemon is ready, so its bus name is awaited as well;
    // AddNVLog needs it.
    if (logkeeperd < 0 || !waitForName(*client, "xyz.openbmc_project.ZalvoLog"))
    {
        std::fprintf(stderr, "logkeeperd did not start\n");
        return 1;
    }

    std::vector<double> runs;
    std::vector<double> bare;
    // The two measurements alternate, so that a change in the machine's load affects both sides
    // alike.
    for (int i = 0; i < 7; ++i)
    {
        runs.push_back(reportseedRun(build).count());
        bare.push_back(bareRoundTrips(*client, reports).count());
    }
    const double r = median(runs);
    const double b = median(bare);
    std::printf("reportseed run without its 10 s wait: %.1f ms (median of 7)\n",
                r);
    std::printf("its 11 bare D-Bus round trips: %.1f ms\n", b);
    // With medians of 30 ms and 20 ms this prints 10.0 ms and x1.50.
    std::printf("reportseed over the round trips: %.1f ms (x%.2f)\n", r - b,
                r / b);
    // The iterators point into runs, which must not change before the row is formatted.
    const auto [low, high] = std::minmax_element(runs.begin(), runs.end());
    bench::addResult(
        "reportseed run without its 10 s wait",
        bench::format("%.1f ms (min %.1f, max %.1f)", r, *low, *high),
        bench::format("%.1f ms (11 bare D-Bus calls)", b),
        bench::format("%.2f", r / b), static_cast<int>(runs.size()));
    ::kill(logkeeperd, SIGTERM);
    // Ends the serving thread before vrInfo and the connection are destroyed on return.
    service->leaveEventLoop();
    return 0;
}
