#pragma once

// The sensor configuration files: one JSON object per file, one member per
// sensor (name -> {Frequency, Window_size, Subdir, Num, Threshold}).  The
// reader skips what it cannot use, with a line naming the file and the
// member: a top level that is not an object skips the file, a member of
// the wrong type skips its sensor.

#include "sensor_record.hpp"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace sensorwatchd
{

// The record of the format with what the sensor objects keep in it: the
// D-Bus sub-folder and the last value, state and status they published
// (-1.0 after parsing).
struct SensorConfig : common::sensors::SensorRecord
{
    std::string subdir;
    double lastValue = -1.0;
    double lastState = -1.0;
    double lastStatus = -1.0;
};

enum class ConfigScope
{
    common = 0,
    ubb = 1,
    oam = 2,
};

// Whether the monitor can read a sensor of that name.
using KnownSensor = std::function<bool(const std::string& name)>;

// Reads one file and appends its records to list.  With scope oam the
// names get the prefix "OAM_<oam>_" and num is oam.
void loadSensorConfigs(std::vector<SensorConfig>& list, const std::string& path,
                       ConfigScope scope, int oam, const KnownSensor& known);

// The same on a text already read (the file name only names it in lines).
void parseSensorConfigText(std::vector<SensorConfig>& list,
                           const std::string& text, const std::string& path,
                           ConfigScope scope, int oam,
                           const KnownSensor& known);

// Every record by name, the last record of a name winning; published once
// the start-up has loaded every file.  Readers on other threads wait for it.
class SensorConfigRegistry
{
  public:
    void publish(const std::vector<SensorConfig>& records);
    // Waits until published; a copy of the record of name, inserting an
    // empty record when there is none.
    SensorConfig lookup(const std::string& name);
    bool published();

  private:
    std::mutex lock_;
    std::condition_variable ready_;
    bool published_ = false;
    std::map<std::string, SensorConfig> records_;
};

extern SensorConfigRegistry sensorConfigs;

} // namespace sensorwatchd
