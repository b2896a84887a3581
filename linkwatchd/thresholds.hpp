#pragma once

// The threshold evaluation both retimer sensor kinds share: which of the
// six levels a value hits (at most one high and one low: the most severe
// passed; no hysteresis), and the alarms, signals and journal lines that
// follow.  The link sensors pass a predicate that lets a hit count only
// outside the link-state masking window.

#include "sensor_config.hpp"
#include "sensor_interfaces.hpp"

#include <array>
#include <functional>
#include <string>

namespace phosphor::retimer
{

// In the order the alarms are visited.
enum ThresholdLevel : unsigned
{
    fatalHighLevel,
    criticalHighLevel,
    warningHighLevel,
    warningLowLevel,
    criticalLowLevel,
    fatalLowLevel,
};

// Which levels v hits under the record's thresholds (-1.0 or NaN: none on
// that side).
std::array<bool, 6> thresholdHits(const SensorConfig& bounds, double v);

class ThresholdAlarms
{
  public:
    // kind names the sensor in the journal lines ("Retimer Temperature
    // Sensor").
    ThresholdAlarms(sd_bus* bus, const std::string& path, std::string kind);

    // -1.0 leaves that threshold as it is.
    void setThresholds(const SensorConfig& record);

    // Copies the threshold properties into record, then raises and clears
    // the alarms for v.  A hit counts only when hitCounts() says so (asked
    // once per level hit).
    void update(SensorConfig& record, double v,
                const std::function<bool()>& hitCounts);

  private:
    common::sensors::ThresholdInterface fatal_;
    common::sensors::ThresholdInterface critical_;
    common::sensors::ThresholdInterface warning_;
    std::string kind_;
};

} // namespace phosphor::retimer
