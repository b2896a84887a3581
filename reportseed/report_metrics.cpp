/*
 * Picks the sensors a telemetry report carries by mapping the report's id to a predicate and
 * running the sensor list through it. The predicates look at the kind of file a sensor came from
 * and at words in its name. They are independent of each other, so one sensor can land in several
 * reports.
 */
#include "report_metrics.hpp"

#include <functional>

namespace reportseed
{

namespace
{

using Rule = std::function<bool(const SensorEntry&)>;

bool has(const SensorEntry& s, const char* text)
{
    return s.name.find(text) != std::string::npos;
}

bool memoryMetric(const SensorEntry& s)
{
    return s.type == ConfigType::COMMON && has(s, "GPU") && has(s, "MEMORY");
}

// Among COMMON sensors with GPU in the name this takes those memoryMetric leaves. The two IBC
// names match whatever file they come from; from the UBB file, IBC_TEMP meets platformMetric as
// well.
bool processorMetric(const SensorEntry& s)
{
    return (s.type == ConfigType::OAM &&
            (has(s, "TEMP") || has(s, "STATUS"))) ||
           (s.type == ConfigType::COMMON && has(s, "GPU") &&
            !has(s, "MEMORY")) ||
           s.name == "IBC_TEMP" || s.name == "IBC_STATUS";
}

bool platformMetric(const SensorEntry& s)
{
    return (s.type == ConfigType::UBB &&
            (has(s, "TEMP") || has(s, "STATUS") || has(s, "POWER"))) ||
           (s.type == ConfigType::COMMON && has(s, "UBB")) ||
           s.type == ConfigType::RETIMER;
}

Rule ruleOf(const std::string& reportId)
{
    if (reportId == "OAM_MemoryMetrics_0")
        return memoryMetric;
    if (reportId == "OAM_ProcessorMetrics_0")
        return processorMetric;
    if (reportId == "PlatformSensorsMetrics_0")
        return platformMetric;
    if (reportId == "All")
        return [](const SensorEntry&) { return true; };
    // Becomes an empty std::function, which the caller tests first because invoking it would
    // throw.
    return nullptr;
}

} // namespace

std::vector<ReportMetric> selectReportMetrics(
    const std::string& reportId, const std::vector<SensorEntry>& sensors)
{
    std::vector<ReportMetric> metrics;
    const Rule rule = ruleOf(reportId);
    if (!rule)
    {
        return metrics;
    }
    for (const auto& sensor : sensors)
    {
        if (rule(sensor))
        {
            metrics.push_back({sensor.objectPath, "SINGLE",
                               "Platform_Sensor_reading", sensor.redfishUri});
        }
    }
    return metrics;
}

} // namespace reportseed
