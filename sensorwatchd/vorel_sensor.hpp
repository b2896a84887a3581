#pragma once

// One published sensor: the value and three threshold interfaces at
// /xyz/openbmc_project/sensors/<Subdir><name>, fed by its own timer on the
// main sd-event loop.  Each tick reads the reading store through the
// sensor's read function, averages over the window, holds the OAM
// sensors back while the OAM side is not ready, publishes what moved and
// evaluates the thresholds.

#include "event_timer.hpp"
#include "read_tables.hpp"
#include "sensor_interfaces.hpp"
#include "thresholds.hpp"

#include <memory>
#include <string>
#include <vector>

struct sd_bus;
struct sd_event;

namespace sensorwatchd
{

struct SensorConfig;

class VorelSensor
{
  public:
    // Registers and announces the object, publishes the first reading and
    // starts the timer.  Throws std::runtime_error when the bus refuses
    // the object.
    VorelSensor(sd_bus* bus, sd_event* event, const std::string& path,
                SensorConfig* config, const SensorReader& reader);
    ~VorelSensor();
    VorelSensor(const VorelSensor&) = delete;
    VorelSensor& operator=(const VorelSensor&) = delete;

    // Writes each bound that is not -1.0 to its threshold property.
    void setThresholds(double fatalHigh, double fatalLow, double criticalHigh,
                       double criticalLow, double warningHigh,
                       double warningLow);
    // Adds (replacing an earlier one) or removes the ValueTest interface.
    void setValueTest(bool on);

  private:
    void initVorelSensor();
    void onSensorTimer();
    void readVorelSensor(const std::string& tag, double value, double newValue,
                         double oldValue);
    double checkThresholds(double v);
    void dumpThresholdEventDiag(double v);
    void updateStatus(double status);
    bool isConsolidated() const;
    double average() const;

    sd_bus* bus_;
    std::string path_;
    SensorConfig* config_;
    SensorReader reader_;
    common::sensors::ValueInterface value_;
    common::sensors::ThresholdInterface fatal_;
    common::sensors::ThresholdInterface critical_;
    common::sensors::ThresholdInterface warning_;
    std::unique_ptr<common::sensors::ValueTestInterface> valueTest_;
    // The last windowSize samples; next_ is the oldest.
    std::vector<double> window_;
    size_t next_ = 0;
    bool invalidated_ = false;
    common::sdevent::Timer timer_;
};

// Whether the OAM side is ready: base power on and every OAM present and
// counted as booted.
bool oamSideReady();

} // namespace sensorwatchd
