/*
 * Turns the shared fields of one sensor's JSON object into plain values and a filled SensorRecord.
 * An absent field yields its default or nothing, while a field of the wrong kind ends the read
 * with a FieldError that names it. Counts pass through wholeNumberOf first and fall back to
 * numberOf for values too large for 64 bits. Thresholds go level by level through readLevel, which
 * writes straight into the record, so a throw leaves the fields read before it changed.
 */
#include "sensor_record.hpp"

#include <cmath>

namespace common::sensors
{

namespace
{

using json = nlohmann::json;
using Kind = FieldError::Kind;

// The object case breaks out to the last return, so the function returns a text whatever value it
// is given.
std::string describe(const std::string& field, Kind expected)
{
    switch (expected)
    {
        case Kind::number:
            return field + " is not a number";
        case Kind::boolean:
            return field + " is not a boolean";
        case Kind::string:
            return field + " is not a string";
        case Kind::object:
            break;
    }
    return field + " is not a JSON object";
}

// A level's switch: "Log", or absent when the level has none.
bool logSwitch(const json& level, const std::string& where, const char* name,
               bool absent)
{
    const auto it = level.find("Log");
    if (it == level.end())
    {
        return absent;
    }
    if (!it->is_boolean())
    {
        throw FieldError(where + ".Log", Kind::boolean, name);
    }
    return it->get<bool>();
}

// Outputs are stored as each bound passes its check. With {"High": 90, "Low": "x"}, high becomes
// 90 and log is set before the throw for Low. An absent level leaves all three as the caller had
// them.
void readLevel(const json& threshold, const char* name,
               const ThresholdRules::Level& rule, const ThresholdRules& rules,
               double& high, double& low, bool& log)
{
    const auto it = threshold.find(name);
    if (it == threshold.end() || isEmptyValue(*it))
    {
        return;
    }
    const std::string where = std::string("Threshold.") + name;
    if (!it->is_object())
    {
        if (rules.levelMustBeObject)
        {
            throw FieldError(where, Kind::object, name);
        }
        // A level such as 5 leaves the switch alone too: rule.defaultLog is not applied here.
        return;
    }
    const json& level = *it;
    bool bounded = false;
    // Each bound read takes the switch too, so a wrong "Log" is found
    // before a wrong "Low" of the same level.
    auto take = [&](const char* key, double& out) {
        // The result of find is used unchecked, so callers must have tested contains(key) first.
        const json& value = *level.find(key);
        if (!value.is_number())
        {
            throw FieldError(where + "." + key, Kind::number, name);
        }
        out = value.get<double>();
        log = logSwitch(level, where, name, rule.defaultLog);
        bounded = true;
    };
    if (level.contains("High"))
    {
        take("High", high);
    }
    else if (rule.valueAsHigh && level.contains("Value"))
    {
        take("Value", high);
    }
    if (level.contains("Low"))
    {
        take("Low", low);
    }
    // A level like {"Log": true} sets its switch here. When the rules ask for a bound, the switch
    // keeps its old value and a wrong "Log" goes unreported.
    if (!bounded && !rules.switchNeedsBound)
    {
        log = logSwitch(level, where, name, rule.defaultLog);
    }
}

} // namespace

// The base is built before the members, so describe reads field before it is moved from. Only the
// level pointer is kept, so its text must outlive the error; readLevel passes string literals.
FieldError::FieldError(std::string field, Kind expected, const char* level) :
    std::runtime_error(describe(field, expected)), field(std::move(field)),
    expected(expected), level(level)
{}

// Scalars count as given, so false, 0 and "" are not empty.
bool isEmptyValue(const json& value)
{
    return value.is_null() ||
           ((value.is_object() || value.is_array()) && value.empty());
}

std::optional<double> numberOf(const json& value)
{
    if (value.is_boolean())
    {
        return value.get<bool>() ? 1.0 : 0.0;
    }
    if (!value.is_number())
    {
        return std::nullopt;
    }
    return value.get<double>();
}

std::optional<int64_t> wholeNumberOf(const json& value)
{
    if (value.is_boolean())
    {
        return value.get<bool>() ? 1 : 0;
    }
    if (value.is_number_integer())
    {
        return value.get<int64_t>();
    }
    if (value.is_number_unsigned())
    {
        return static_cast<int64_t>(value.get<uint64_t>());
    }
    if (value.is_number_float())
    {
        const double d = value.get<double>();
        // Converting a double outside the int64_t range is undefined, and 9.0e18 lies just below
        // 2^63, about 9.22e18.
        if (std::isfinite(d) && std::fabs(d) < 9.0e18)
        {
            return static_cast<int64_t>(d);
        }
    }
    return std::nullopt;
}

// 2.9 gives 2, 65537 gives 1 and -1 gives 65535. A null that is present throws, unlike an absent
// key.
uint16_t readCount(const json& sensor, const char* key)
{
    const auto it = sensor.find(key);
    if (it == sensor.end())
    {
        return 1;
    }
    // The conversion to 16 unsigned bits keeps the value modulo 65536.
    if (const auto whole = wholeNumberOf(*it))
    {
        return static_cast<uint16_t>(*whole);
    }
    const auto number = numberOf(*it);
    if (!number)
    {
        throw FieldError(key, Kind::number);
    }
    // A fraction past 64 bits is a whole number already.
    double rest = std::fmod(*number, 65536.0);
    // fmod keeps the sign of its first argument, and converting a negative double to an unsigned
    // type is undefined, so the rest is moved into 0 to 65535.
    if (rest < 0)
    {
        rest += 65536.0;
    }
    return static_cast<uint16_t>(rest);
}

std::optional<std::string> readSubdir(const json& sensor)
{
    const auto it = sensor.find("Subdir");
    if (it == sensor.end())
    {
        return std::nullopt;
    }
    if (!it->is_string())
    {
        throw FieldError("Subdir", Kind::string);
    }
    return it->get<std::string>();
}

// A "Threshold" such as 5 throws whatever levelMustBeObject says, since that rule covers the
// levels inside. The first wrong field in the order Fatal, Critical, Warning is the one reported.
void readThresholds(const json& sensor, SensorRecord& record,
                    const ThresholdRules& rules)
{
    const auto it = sensor.find("Threshold");
    if (it == sensor.end() || isEmptyValue(*it))
    {
        return;
    }
    if (!it->is_object())
    {
        throw FieldError("Threshold", Kind::object);
    }
    readLevel(*it, "Fatal", rules.fatal, rules, record.fatalHigh,
              record.fatalLow, record.fatalLog);
    readLevel(*it, "Critical", rules.critical, rules, record.criticalHigh,
              record.criticalLow, record.criticalLog);
    readLevel(*it, "Warning", rules.warning, rules, record.warningHigh,
              record.warningLow, record.warningLog);
}

} // namespace common::sensors
