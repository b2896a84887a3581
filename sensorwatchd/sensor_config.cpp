#include "sensor_config.hpp"

#include "json_depth.hpp"
#include "logging.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace sensorwatchd
{

SensorConfigRegistry sensorConfigs;

namespace
{

using json = nlohmann::json;

#define SW_LOG(level)                                                          \
    Logger(level, __FILE__, __LINE__, true, false, true, "", "", "", "")

// A member that cannot be used: its record is skipped.
struct BadMember : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

double number(const json& v, const char* what)
{
    if (v.is_boolean())
    {
        return v.get<bool>() ? 1.0 : 0.0;
    }
    if (!v.is_number())
    {
        throw BadMember(std::string(what) + " is not a number");
    }
    return v.get<double>();
}

// A count of seconds or samples: cut toward zero, modulo 65536.
uint16_t count16(const json& v, const char* what)
{
    double whole = std::trunc(number(v, what));
    whole = std::fmod(whole, 65536.0);
    if (whole < 0)
    {
        whole += 65536.0;
    }
    return static_cast<uint16_t>(whole);
}

int32_t int32Of(const json& v, const char* what)
{
    const double whole = std::trunc(number(v, what));
    if (whole >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (whole <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(whole);
}

double bound(const json& v, const char* what)
{
    if (!v.is_number())
    {
        throw BadMember(std::string(what) + " is not a number");
    }
    return v.get<double>();
}

bool logSwitch(const json& level, const char* what)
{
    auto it = level.find("Log");
    if (it == level.end())
    {
        return true;
    }
    if (!it->is_boolean())
    {
        throw BadMember(std::string(what) + ".Log is not a boolean");
    }
    return it->get<bool>();
}

// One level: High (or Value where accepted), Low, Log.
void parseLevel(const json& thresholds, const char* name, bool valueAsHigh,
                double& high, double& low, bool& log)
{
    high = -1.0;
    low = -1.0;
    auto it = thresholds.find(name);
    if (it == thresholds.end() || !it->is_object())
    {
        return;
    }
    const json& level = *it;
    const std::string where = std::string("Threshold.") + name;
    if (level.contains("High"))
    {
        high = bound(level["High"], (where + ".High").c_str());
        log = logSwitch(level, where.c_str());
    }
    else if (valueAsHigh && level.contains("Value"))
    {
        high = bound(level["Value"], (where + ".Value").c_str());
        log = logSwitch(level, where.c_str());
    }
    if (level.contains("Low"))
    {
        low = bound(level["Low"], (where + ".Low").c_str());
        log = logSwitch(level, where.c_str());
    }
}

bool emptyThreshold(const json& t)
{
    return t.is_null() || ((t.is_object() || t.is_array()) && t.empty());
}

uint16_t period(const json& sensor, const char* key, const std::string& path,
                const std::string& name)
{
    auto it = sensor.find(key);
    if (it == sensor.end())
    {
        return 1;
    }
    const uint16_t v = count16(*it, key);
    if (v == 0)
    {
        // 0 would mean an empty window or a timer that never rests.
        SW_LOG(3) << "Sensor config " << path << ": " << name << " " << key
                  << " is 0, using 1";
        return 1;
    }
    return v;
}

SensorConfig parseSensor(const json& sensor, const std::string& name,
                         const std::string& path, int oam)
{
    if (!sensor.is_object())
    {
        throw BadMember("the sensor is not a JSON object");
    }
    SensorConfig c;
    c.name = name;
    c.frequency = period(sensor, "Frequency", path, name);
    c.windowSize = period(sensor, "Window_size", path, name);
    if (auto it = sensor.find("Subdir"); it != sensor.end())
    {
        if (!it->is_string())
        {
            throw BadMember("Subdir is not a string");
        }
        c.subdir = it->get<std::string>();
    }
    const json threshold =
        sensor.contains("Threshold") ? sensor["Threshold"] : json();
    if (!emptyThreshold(threshold))
    {
        if (!threshold.is_object())
        {
            throw BadMember("Threshold is not a JSON object");
        }
        parseLevel(threshold, "Fatal", true, c.fatalHigh, c.fatalLow,
                   c.fatalLog);
        parseLevel(threshold, "Critical", true, c.criticalHigh, c.criticalLow,
                   c.criticalLog);
        parseLevel(threshold, "Warning", false, c.warningHigh, c.warningLow,
                   c.warningLog);
    }
    if (oam != -1)
    {
        c.num = oam;
    }
    else if (auto it = sensor.find("Num"); it != sensor.end())
    {
        c.num = int32Of(*it, "Num");
    }
    return c;
}

void parseDocument(std::vector<SensorConfig>& list, const json& document,
                   const std::string& path, ConfigScope scope, int oam,
                   const KnownSensor& known)
{
    if (document.is_discarded())
    {
        SW_LOG(3) << "config readings JSON parser failure. FILENAME = " << path;
        return;
    }
    if (!document.is_object())
    {
        SW_LOG(3) << "Sensor config " << path
                  << " is not a JSON object of sensors; no sensor of it is "
                     "used";
        return;
    }
    const int index = scope == ConfigScope::oam ? oam : -1;
    for (const auto& [member, sensor] : document.items())
    {
        const std::string name =
            scope == ConfigScope::oam
                ? "OAM_" + std::to_string(oam) + "_" + member
                : member;
        if (!known(name))
        {
            SW_LOG(3) << name << " Vorel Sensor not supported"
                      << ". NAME = " << name;
            continue;
        }
        try
        {
            list.push_back(parseSensor(sensor, name, path, index));
        }
        catch (const BadMember& e)
        {
            SW_LOG(3) << "Sensor config " << path << ": " << member
                      << " skipped, " << e.what();
        }
    }
}

} // namespace

void parseSensorConfigText(std::vector<SensorConfig>& list,
                           const std::string& text, const std::string& path,
                           ConfigScope scope, int oam, const KnownSensor& known)
{
    parseDocument(list, common::json::parseBounded(text), path, scope, oam,
                  known);
}

void loadSensorConfigs(std::vector<SensorConfig>& list, const std::string& path,
                       ConfigScope scope, int oam, const KnownSensor& known)
{
    std::ifstream file(path);
    if (!file.is_open())
    {
        SW_LOG(3) << "config JSON file not found.";
    }
    std::ostringstream text;
    text << file.rdbuf();
    parseSensorConfigText(list, text.str(), path, scope, oam, known);
}

void SensorConfigRegistry::publish(const std::vector<SensorConfig>& records)
{
    {
        std::lock_guard guard(lock_);
        for (const auto& record : records)
        {
            records_[record.name] = record;
        }
        published_ = true;
    }
    ready_.notify_all();
}

SensorConfig SensorConfigRegistry::lookup(const std::string& name)
{
    std::unique_lock guard(lock_);
    ready_.wait(guard, [this] { return published_; });
    auto [it, inserted] = records_.try_emplace(name);
    if (inserted)
    {
        it->second.name.clear();
        it->second.fatalHigh = it->second.fatalLow = 0;
        it->second.criticalHigh = it->second.criticalLow = 0;
        it->second.warningHigh = it->second.warningLow = 0;
        it->second.lastValue = it->second.lastState = it->second.lastStatus = 0;
    }
    return it->second;
}

bool SensorConfigRegistry::published()
{
    std::lock_guard guard(lock_);
    return published_;
}

} // namespace sensorwatchd
