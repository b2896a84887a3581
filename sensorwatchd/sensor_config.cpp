/*
 * Turns sensor configuration JSON into SensorConfig records and hands them to other threads
 * through a registry. A file is read as text, parsed, filtered by sensor name and converted member
 * by member, so a bad member costs only its own record. The registry keeps the records in a map
 * under a mutex, and lookups block until the first publish. A thread that is to publish must
 * therefore not look up a record before it has done so.
 */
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

// The sensor objects' rules: "Value" stands for "High" in the Fatal and
// Critical levels, a switch is set only by a level with a bound, and a
// level that is not an object gives no threshold.
constexpr common::sensors::ThresholdRules thresholdRules{
    .fatal = {.valueAsHigh = true, .defaultLog = true},
    .critical = {.valueAsHigh = true, .defaultLog = true},
    .warning = {.valueAsHigh = false, .defaultLog = true},
    .switchNeedsBound = true,
    .levelMustBeObject = false,
};

int32_t int32Of(const json& v, const char* what)
{
    const auto number = common::sensors::numberOf(v);
    if (!number)
    {
        throw BadMember(std::string(what) + " is not a number");
    }
    const double whole = std::trunc(*number);
    if (whole >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (whole <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(whole);
}

uint16_t period(const json& sensor, const char* key, const std::string& path,
                const std::string& name)
{
    const uint16_t v = common::sensors::readCount(sensor, key);
    if (v == 0)
    {
        // 0 would mean an empty window or a timer that never rests.
        SW_LOG(3) << "Sensor config " << path << ": " << name << " " << key
                  << " is 0, using 1";
        return 1;
    }
    return v;
}

// Builds one record or throws, so the caller never gets a half-filled one. An oam other than -1
// becomes num and the file's "Num" is not even looked at; with -1 "Num" is used if present, and
// otherwise num keeps its default.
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
    c.subdir = common::sensors::readSubdir(sensor).value_or("");
    common::sensors::readThresholds(sensor, c, thresholdRules);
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
    // A discarded value is not an object either, so this test has to come first for a syntax error
    // to get its own message.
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
    // Outside the oam scope the caller's oam is ignored, and -1 lets parseSensor take "Num" from
    // the file.
    const int index = scope == ConfigScope::oam ? oam : -1;
    for (const auto& [member, sensor] : document.items())
    {
        // The prefix is added before the name is checked, so known must accept the full name:
        // member "X" of OAM 3 is looked up and stored as "OAM_3_X".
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
            // parseSensor finishes before the append, so a throw leaves the list as it was and the
            // loop goes on with the next member.
            list.push_back(parseSensor(sensor, name, path, index));
        }
        catch (const std::runtime_error& e) // BadMember or FieldError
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
            // Assignment replaces an earlier record of the same name, so the order of the list
            // decides which one wins. Records from an earlier publish that are not in this list
            // stay.
            records_[record.name] = record;
        }
        published_ = true;
    }
    // Notifying after the lock is released lets a woken reader take the mutex without waiting for
    // this thread.
    ready_.notify_all();
}

SensorConfig SensorConfigRegistry::lookup(const std::string& name)
{
    std::unique_lock guard(lock_);
    // The predicate covers both a publish that came before the wait and a spurious wake-up;
    // published_ is never reset, so later lookups pass straight through.
    ready_.wait(guard, [this] { return published_; });
    // One call both finds and inserts: inserted is true only if the name was absent. The new
    // record stays in the map, so the next lookup of that name returns the same empty record
    // unless a publish replaces it.
    auto [it, inserted] = records_.try_emplace(name);
    if (inserted)
    {
        it->second.name.clear();
        it->second.fatalHigh = it->second.fatalLow = 0;
        it->second.criticalHigh = it->second.criticalLow = 0;
        it->second.warningHigh = it->second.warningLow = 0;
        // A parsed record starts these at -1.0, but an unknown name gets 0.
        it->second.lastValue = it->second.lastState = it->second.lastStatus = 0;
    }
    // The copy is made while the lock is held, so the caller keeps no reference into the map that
    // a later publish could change.
    return it->second;
}

bool SensorConfigRegistry::published()
{
    std::lock_guard guard(lock_);
    return published_;
}

} // namespace sensorwatchd
