#include "sensor_config.hpp"

#include "json_depth.hpp"

#include <systemd/sd-journal.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>

namespace phosphor::retimer
{

namespace
{

using Json = nlohmann::json;

constexpr const char* linkKinds[] = {"LINK_STATE", "LINK_RATE", "LINK_WIDTH",
                                     "LINK_MIN_FOM", "LINK_RECOVERY_COUNT"};

void journalError(const std::string& message, const char* field,
                  const std::string& value)
{
    sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%i", 3, "%s=%s",
                    field, value.c_str(), nullptr);
}

bool isNumber(const Json& v)
{
    return v.is_number() || v.is_boolean();
}

// A number (a boolean counts) as a whole number, truncated.
std::optional<int64_t> integer(const Json& v)
{
    if (v.is_boolean())
        return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer())
        return v.get<int64_t>();
    if (v.is_number_unsigned())
        return static_cast<int64_t>(v.get<uint64_t>());
    if (v.is_number_float())
    {
        const double d = v.get<double>();
        if (std::isfinite(d) && std::fabs(d) < 9.0e18)
            return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

bool isEmpty(const Json& v)
{
    return v.is_null() || ((v.is_object() || v.is_array()) && v.empty());
}

// Reads High, Low and Log of one level; false when a key has the wrong
// kind.
bool readLevel(const Json& level, double& high, double& low, bool& log,
               bool defaultLog)
{
    if (isEmpty(level))
        return true;
    if (!level.is_object())
        return false;
    for (auto [key, out] : {std::pair{"High", &high}, std::pair{"Low", &low}})
    {
        auto it = level.find(key);
        if (it == level.end())
            continue;
        if (!it->is_number())
            return false;
        *out = it->get<double>();
    }
    log = defaultLog;
    if (auto it = level.find("Log"); it != level.end())
    {
        if (!it->is_boolean())
            return false;
        log = it->get<bool>();
    }
    return true;
}

// Fills record from the member's value; an empty text when it reads, else
// what is wrong with it.
std::string parseRetimerSensorConfig(const Json& v, SensorConfig& record)
{
    if (!v.is_object())
        return "not an object";
    for (auto [key, out] : {std::pair{"Frequency", &record.frequency},
                            std::pair{"Window_size", &record.windowSize}})
    {
        *out = 1;
        if (auto it = v.find(key); it != v.end())
        {
            auto n = integer(*it);
            if (!n)
                return std::string(key) + " is not a number";
            *out = static_cast<uint16_t>(*n);
        }
    }
    auto type = v.find("Type");
    if (type == v.end() || !isNumber(*type) || !integer(*type))
        return "Type missing or not a number";
    record.type = static_cast<int32_t>(*integer(*type));

    auto threshold = v.find("Threshold");
    if (threshold != v.end() && !isEmpty(*threshold))
    {
        if (!threshold->is_object())
            return "Threshold is not an object";
        struct Level
        {
            const char* key;
            double* high;
            double* low;
            bool* log;
            bool defaultLog;
        };
        const Level levels[] = {
            {"Fatal", &record.fatalHigh, &record.fatalLow, &record.fatalLog,
             true},
            {"Critical", &record.criticalHigh, &record.criticalLow,
             &record.criticalLog, true},
            {"Warning", &record.warningHigh, &record.warningLow,
             &record.warningLog, false},
        };
        for (const auto& level : levels)
        {
            auto it = threshold->find(level.key);
            if (it != threshold->end() &&
                !readLevel(*it, *level.high, *level.low, *level.log,
                           level.defaultLog))
            {
                return std::string(level.key) + " is not a threshold level";
            }
        }
    }

    record.num = 0;
    if (auto it = v.find("Num"); it != v.end())
    {
        auto n = integer(*it);
        if (!n || *n < INT32_MIN || *n > INT32_MAX)
            return "Num is not a number";
        record.num = static_cast<int32_t>(*n);
    }
    // The index picks entries of arrays of eight retimers; 8 is the
    // hottest retimer, for temperature sensors only.
    const int32_t highest = record.type == linkType ? 7 : 8;
    if (record.num < 0 || record.num > highest)
        return "Num " + std::to_string(record.num) + " names no retimer";
    return "";
}

} // namespace

bool isTemperatureSensorName(std::string_view name)
{
    if (name == "RETIMER_MAX_TEMP" || name == "RETIMER_MAX_VR_TEMP")
        return true;
    return name.size() == 14 && name.substr(0, 8) == "RETIMER_" &&
           name[8] >= '0' && name[8] <= '7' && name.substr(9) == "_TEMP";
}

bool isLinkSensorName(std::string_view name)
{
    if (name.size() < 11 || name.substr(0, 8) != "RETIMER_" || name[8] < '0' ||
        name[8] > '7' || name[9] != '_')
        return false;
    for (const char* kind : linkKinds)
    {
        if (name.substr(10) == kind)
            return true;
    }
    return false;
}

std::vector<SensorConfig> parseRetimerSensorConfigs(std::string_view text,
                                                    const std::string& source)
{
    std::vector<SensorConfig> out;
    const Json top = common::json::parseBounded<Json>(text);
    if (top.is_discarded())
    {
        journalError("config readings JSON parser failure", "FILENAME", source);
        return out;
    }
    if (!top.is_object())
        return out;
    for (const auto& [name, member] : top.items())
    {
        if (!isTemperatureSensorName(name) && !isLinkSensorName(name))
        {
            journalError(name + " Retimer Sensor not supported", "NAME", name);
            continue;
        }
        SensorConfig record;
        record.name = name;
        if (std::string why = parseRetimerSensorConfig(member, record);
            !why.empty())
        {
            journalError(name + " Retimer Sensor configuration skipped: " + why,
                         "NAME", name);
            continue;
        }
        out.push_back(std::move(record));
    }
    return out;
}

std::vector<SensorConfig> loadRetimerSensorConfigs(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        journalError("config JSON file not found", "FILENAME", path);
        journalError("config readings JSON parser failure", "FILENAME", path);
        return {};
    }
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    return parseRetimerSensorConfigs(text, path);
}

} // namespace phosphor::retimer
