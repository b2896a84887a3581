#pragma once

// What a retimer temperature sensor and a retimer link sensor share: the
// object at its path with Sensor.Value and the three threshold levels, the
// optional ValueTest interface and the poll timer on the main loop.  Each
// kind gives its own poll.

#include "event_timer.hpp"
#include "sensor_config.hpp"
#include "sensor_interfaces.hpp"
#include "thresholds.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

struct sd_bus;
struct sd_event;

namespace phosphor::retimer
{

class SensorObject
{
  public:
    virtual ~SensorObject();
    SensorObject(const SensorObject&) = delete;
    SensorObject& operator=(const SensorObject&) = delete;

    // Writes the record's thresholds that are not -1.0.
    void setThresholds();
    // Adds a fresh ValueTest interface, or removes it.
    void setValueTest(bool on);
    bool hasValueTest() const
    {
        return valueTest_ != nullptr;
    }
    const std::string& path() const
    {
        return path_;
    }
    double value() const
    {
        return value_.value();
    }

  protected:
    SensorObject(sd_bus* bus, sd_event* event, const std::string& path,
                 SensorConfig* config, std::string kind);

    // Starts polling: one period (Frequency x 5 s, at least one unit) from
    // now, then every period.
    void startTimer();
    virtual void onTimer() = 0;
    // The test value when the sensor's ValueTest switch is on.
    double substituted(double v) const;

    sd_bus* bus_;
    std::string path_;
    SensorConfig* config_;
    common::sensors::ValueInterface value_;
    ThresholdAlarms alarms_;
    std::unique_ptr<common::sensors::ValueTestInterface> valueTest_;
    common::sdevent::Timer timer_;
};

void journalInfo(const std::string& message, const std::string& name = "");
void journalErrorLine(const std::string& message);

} // namespace phosphor::retimer
