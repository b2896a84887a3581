/*
 * Turns the configuration file into sensor records. The loader reads the whole file, the parser
 * walks the top-level object, and each member must pass a name check and then a field check to
 * become a record. A member that fails is journalled and skipped, so one bad entry does not cost
 * the others; an unreadable file or broken JSON yields an empty list.
 */
#include "sensor_config.hpp"

#include "json_depth.hpp"

#include <systemd/sd-journal.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

namespace phosphor::retimer
{

namespace
{

using Json = nlohmann::json;

constexpr const char* linkKinds[] = {"LINK_STATE", "LINK_RATE", "LINK_WIDTH",
                                     "LINK_MIN_FOM", "LINK_RECOVERY_COUNT"};

// Priority 3 is the journal's error level. The field argument becomes a journal field name, so it
// must be in capitals.
void journalError(const std::string& message, const char* field,
                  const std::string& value)
{
    sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%i", 3, "%s=%s",
                    field, value.c_str(), nullptr);
}

using common::sensors::FieldError;
using common::sensors::wholeNumberOf;

// The retimer monitor's rules: no "Value", the Fatal and Critical
// switches on by default, and a level switch read whether or not the
// level gives a bound.
constexpr common::sensors::ThresholdRules thresholdRules{
    .fatal = {.valueAsHigh = false, .defaultLog = true},
    .critical = {.valueAsHigh = false, .defaultLog = true},
    .warning = {.valueAsHigh = false, .defaultLog = false},
    .switchNeedsBound = false,
    .levelMustBeObject = true,
};

// What is wrong with a field, as the skip line says it.
std::string whyNot(const FieldError& e)
{
    if (e.level != nullptr)
        return std::string(e.level) + " is not a threshold level";
    if (e.field == "Threshold")
        return "Threshold is not an object";
    return e.what();
}

// Fills record from the member's value; an empty text when it reads, else
// what is wrong with it.
std::string parseRetimerSensorConfig(const Json& v, SensorConfig& record)
{
    if (!v.is_object())
        return "not an object";
    try
    {
        record.frequency = common::sensors::readCount(v, "Frequency");
        record.windowSize = common::sensors::readCount(v, "Window_size");
        auto type = v.find("Type");
        if (type == v.end() || !wholeNumberOf(*type))
            return "Type missing or not a number";
        // The name alone decides whether a member is read; Type decides later which sensor class
        // is made, and an unknown number is not refused here.
        record.type = static_cast<int32_t>(*wholeNumberOf(*type));
        common::sensors::readThresholds(v, record, thresholdRules);
    }
    catch (const FieldError& e)
    {
        return whyNot(e);
    }

    record.num = 0;
    // Without a Num the record stays at 0, the first retimer.
    if (auto it = v.find("Num"); it != v.end())
    {
        auto n = wholeNumberOf(*it);
        // The range test comes before the cast: 4294967297 would otherwise narrow to 1 and pass as
        // a retimer.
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
    // RETIMER_3_TEMP is 8 + 1 + 5 = 14 characters; the length test comes first so that name[8]
    // exists.
    return name.size() == 14 && name.substr(0, 8) == "RETIMER_" &&
           name[8] >= '0' && name[8] <= '7' && name.substr(9) == "_TEMP";
}

bool isLinkSensorName(std::string_view name)
{
    // Eleven characters are eight of prefix, the digit, the underscore and at least one of the
    // kind, so the indexing here and the substr below stay in range. RETIMER_3_LINK_RATE leaves
    // LINK_RATE to compare.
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
    // Valid JSON of another kind, such as a list, gives no records and no journal line.
    if (!top.is_object())
        return out;
    // The JSON object is held sorted by key, so records come out in name order, not file order.
    for (const auto& [name, member] : top.items())
    {
        if (!isTemperatureSensorName(name) && !isLinkSensorName(name))
        {
            journalError(name + " Retimer Sensor not supported", "NAME", name);
            continue;
        }
        // A fresh record for each member: a failed parse can leave it half filled, and it is then
        // dropped.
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
