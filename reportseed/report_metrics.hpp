#pragma once

// Which sensors of the board's list each default telemetry report carries.

#include "sensor_config.hpp"

#include <array>
#include <string>
#include <vector>

namespace reportseed
{

struct ReportMetric
{
    std::string sensorPath;
    std::string mode;
    std::string metricName;
    std::string readingUri;

    bool operator==(const ReportMetric&) const = default;
};

// The default reports, in the order they are deleted and added again.
inline const std::array<std::string, 4> reportIds{
    "OAM_MemoryMetrics_0", "OAM_ProcessorMetrics_0", "PlatformSensorsMetrics_0",
    "All"};

// The metrics of a report in list order; empty for an unknown id.
std::vector<ReportMetric> selectReportMetrics(
    const std::string& reportId, const std::vector<SensorEntry>& sensors);

} // namespace reportseed
