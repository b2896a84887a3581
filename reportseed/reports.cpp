/*
 * Replaces the telemetry service's default reports over D-Bus and writes the boot log entry.
 * addDefaultReports finds the path of each configuration file, merges the sensors of all four
 * files into one list and hands that list to addOneReport for each report id, which selects,
 * converts and sends the metrics. The calls share the one connection held by systemBus(). A failed
 * D-Bus call is caught and logged where it is made, so the remaining steps still run.
 * deleteDefaultReports comes before addDefaultReports, since both work on the same report ids.
 */
#include "reports.hpp"

#include "report_log.hpp"
#include "report_metrics.hpp"
#include "time.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <filesystem>
#include <map>
#include <memory>

namespace reportseed
{

namespace
{

constexpr const char* bootwrightService = "xyz.openbmc_project.Bootwright";
constexpr const char* vrInfoPath = "/xyz/openbmc_project/Bootwright/VR_Info";
constexpr const char* oamInterface =
    "xyz.openbmc_project.Bootwright.VR_Info.OAM_0";
constexpr const char* ubbInterface =
    "xyz.openbmc_project.Bootwright.VR_Info.UBB";
constexpr const char* telemetryService = "xyz.openbmc_project.Telemetry";
constexpr const char* reportsPath = "/xyz/openbmc_project/Telemetry/Reports";
// Part of both the id given to AddReport and the object path used for Delete; the two must agree
// to mean the same report.
constexpr const char* reportPrefix = "TelemetryService/";
constexpr int addAttempts = 20;
constexpr auto addRetryPause = std::chrono::seconds(30);

// The system bus, connected on first use; a failed connection is tried
// again by the next call, whose error the caller reports.
sdbus::IConnection& systemBus()
{
    static std::unique_ptr<sdbus::IConnection> bus;
    if (!bus)
    {
        bus = sdbus::createSystemBusConnection();
    }
    return *bus;
}

// Throws when the bus cannot be reached, so callers create the proxy inside a try block. The proxy
// only refers to the connection, which outlives it as a static.
std::unique_ptr<sdbus::IProxy> proxy(const std::string& service,
                                     const std::string& path)
{
    return sdbus::createProxy(systemBus(), service, path);
}

// The error_code form turns a missing or inaccessible path into false instead of an exception.
bool isRegularFile(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

void reportMissing(ConfigType type, const std::string& path)
{
    switch (type)
    {
        case ConfigType::OAM:
            REPORT_LOG(level::error)
                << "Could not find oam vorel config file: " << path
                << " for OAM 0";
            REPORT_LOG(level::error) << "Interface used " << oamInterface;
            return;
        case ConfigType::UBB:
            REPORT_LOG(level::error)
                << "Could not find ubb vorel config file: " << path
                << " for UBB ";
            REPORT_LOG(level::error) << "Interface used " << ubbInterface;
            return;
        case ConfigType::COMMON:
            REPORT_LOG(level::error)
                << "Could not find common vorel config file: " << path
                << " for COMMON ";
            return;
        case ConfigType::RETIMER:
            REPORT_LOG(level::error)
                << "Could not find retimer config file: " << path
                << " for RETIMER ";
            return;
    }
}

using Metric =
    sdbus::Struct<sdbus::ObjectPath, std::string, std::string, std::string>;

// The order of the struct's fields is the wire order, D-Bus type (osss): sensor path, mode, metric
// name, reading URI. Three of them are plain strings, so swapping two would still compile.
std::vector<Metric> toBus(const std::vector<ReportMetric>& metrics)
{
    std::vector<Metric> out;
    out.reserve(metrics.size());
    for (const auto& m : metrics)
    {
        out.emplace_back(sdbus::ObjectPath(m.sensorPath), m.mode, m.metricName,
                         m.readingUri);
    }
    return out;
}

// One AddReport call; the reply's text, or an sdbus::Error.
std::string addReport(const std::string& id, const std::vector<Metric>& metrics)
{
    auto manager = proxy(telemetryService, reportsPath);
    auto call = manager->createMethodCall(
        "xyz.openbmc_project.Telemetry.ReportManager", "AddReport");
    // The order and C++ types streamed here form the call's signature, ssbbta(osss). That is why
    // the literals are wrapped in std::string and the zero is a uint64_t.
    call << std::string(reportPrefix) + id << std::string("OnRequest") << true
         << true << uint64_t{0} << metrics;
    auto reply = manager->callMethod(call);
    std::string text;
    reply >> text;
    // Reading past the end of a reply clears its state without throwing. Raising an error here
    // makes an empty reply count as a failed attempt in addOneReport.
    if (!reply)
    {
        throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs",
                           "AddReport replied without a string");
    }
    return text;
}

// Blocks until the report is added or the attempts run out. With 20 attempts and a 30 second pause
// between them, a report that keeps failing costs 19 * 30 = 570 seconds plus the time of the
// calls, and the next report starts only after that.
void addOneReport(const std::string& id, const std::vector<SensorEntry>& list)
{
    const auto metrics = selectReportMetrics(id, list);
    if (metrics.empty())
    {
        REPORT_LOG(level::error)
            << "Invalid report << " << id << ". Report cannot be added.";
        return;
    }
    const auto busMetrics = toBus(metrics);
    for (int attempt = 1; attempt <= addAttempts; ++attempt)
    {
        try
        {
            const std::string output = addReport(id, busMetrics);
            REPORT_LOG(level::info) << "Output: " << output;
            REPORT_LOG(level::info) << id << " report added successfully";
            return;
        }
        catch (const std::exception& e)
        {
            REPORT_LOG(level::info)
                << "Error calling AddReport for " << id << " (attempt "
                << attempt << "/" << addAttempts << "): " << e.what();
        }
        // No pause after the last attempt, as nothing follows it but the final error line.
        if (attempt < addAttempts)
        {
            common::time::sleepFor(addRetryPause);
        }
    }
    REPORT_LOG(level::error) << "Failed to add report '" << id << "' after "
                             << addAttempts << " attempts.";
}

} // namespace

std::string getSequencerProperty(const std::string& interface,
                                 const std::string& path,
                                 const std::string& property)
{
    try
    {
        sdbus::Variant value;
        proxy(bootwrightService, path)
            ->callMethod("Get")
            .onInterface("org.freedesktop.DBus.Properties")
            .withArguments(interface, property)
            .storeResultsTo(value);
        // The type is checked before get, so a property of another type ends in the empty string
        // without a log line, while a failed call is logged below.
        if (value.containsValueOfType<std::string>())
        {
            return value.get<std::string>();
        }
    }
    catch (const std::exception& e)
    {
        REPORT_LOG(level::error)
            << "failed to make a d-bus call get " << property
            << " property fail, ERROR= " << e.what();
    }
    return "";
}

// Only OAM and UBB need bootwright, as the other two files have fixed places. When the property
// cannot be read, folder stays empty and the OAM path becomes /oam_vorel_config.json, which is
// reported like any other missing file.
std::string getConfigFile(ConfigType type)
{
    std::string folder;
    switch (type)
    {
        case ConfigType::OAM:
            folder =
                getSequencerProperty(oamInterface, vrInfoPath, "VR_CONFIG_DIR");
            break;
        case ConfigType::UBB:
            folder =
                getSequencerProperty(ubbInterface, vrInfoPath, "VR_CONFIG_DIR");
            break;
        case ConfigType::COMMON:
        case ConfigType::RETIMER:
            break;
        // Reached only by a value cast from outside the enumeration.
        default:
            REPORT_LOG(level::error)
                << "Invalid config type " << static_cast<int>(type)
                << ". Cannot get config file.";
            return "";
    }
    std::string path = configFilePath(type, folder);
    // A missing file is logged but its path is still returned; buildSensorList then adds nothing
    // for it, and the other files are used as usual.
    if (!isRegularFile(path))
    {
        reportMissing(type, path);
    }
    return path;
}

void deleteDefaultReports()
{
    for (const auto& id : reportIds)
    {
        // The try block sits inside the loop so that a failure on one report still lets the others
        // be deleted.
        try
        {
            proxy(telemetryService,
                  std::string(reportsPath) + "/" + reportPrefix + id)
                ->callMethod("Delete")
                .onInterface("xyz.openbmc_project.Object.Delete");
            REPORT_LOG(level::info) << id << " report deleted successfully";
        }
        catch (const std::exception& e)
        {
            const std::string text = e.what();
            // The D-Bus error name is part of the exception's text. An unknown object means there
            // is nothing to delete, so it is logged as information and not as an error.
            if (text.find("org.freedesktop.DBus.Error.UnknownObject") !=
                std::string::npos)
            {
                REPORT_LOG(level::info)
                    << id << " report already deleted or does not exist";
            }
            else
            {
                REPORT_LOG(level::error)
                    << "Error calling Delete for " << id << ": " << text;
            }
        }
    }
}

void addDefaultReports()
{
    // Files and types are paired by index below, so files must get exactly one entry per element,
    // in this order. It also sets the order of the metrics, since selectReportMetrics keeps the
    // list's order.
    constexpr ConfigType order[] = {ConfigType::OAM, ConfigType::UBB,
                                    ConfigType::COMMON, ConfigType::RETIMER};
    std::vector<std::string> files;
    for (const ConfigType type : order)
    {
        files.push_back(getConfigFile(type));
    }
    std::vector<SensorEntry> list;
    for (size_t i = 0; i < files.size(); ++i)
    {
        buildSensorList(list, files[i], order[i]);
    }
    for (const auto& id : reportIds)
    {
        addOneReport(id, list);
    }
}

// Called last by main, so the entry waits for the retries of all reports: at worst 4 * 570 = 2280
// seconds of pauses. A failure is logged and not retried.
void addBootReadyLog()
{
    try
    {
        proxy("xyz.openbmc_project.ZalvoLog", "/xyz/openbmc_project/ZalvoLog")
            ->callMethod("AddNVLog")
            .onInterface("xyz.openbmc_project.ZalvoLog.API")
            .withArguments(std::string("SMC boot ready."),
                           std::string("Information"), std::string("SMCBoot"),
                           std::map<std::string, std::string>{});
        REPORT_LOG(level::info) << "Added the SMC boot Ready log";
    }
    catch (const std::exception& e)
    {
        REPORT_LOG(level::error)
            << "Failed to add the SMC boot Ready log: " << e.what();
    }
}

} // namespace reportseed
