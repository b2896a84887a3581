#pragma once

// One sensor of the sensor configuration files (a member of the file's
// top-level object keyed by the sensor name), as far as every reader of
// the format keeps it, and the reading of its shared fields.  Each reader
// adds its own fields to the record, chooses its members and words and
// handles a field it cannot read by its own rules; the readers here only
// say which field is of the wrong kind.

#include "threshold_bounds.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace common::sensors
{

struct SensorRecord : ThresholdBounds
{
    std::string name;
    uint16_t frequency = 0;
    uint16_t windowSize = 0;
    bool fatalLog = false;
    bool criticalLog = false;
    bool warningLog = false;
    int32_t num = 0;
};

// A field of a sensor object whose JSON kind is wrong.  what() names it as
// the file does: "Frequency is not a number", "Threshold.Fatal.Low is not
// a number", "Threshold.Warning.Log is not a boolean".
struct FieldError : std::runtime_error
{
    enum class Kind
    {
        number,
        boolean,
        string,
        object,
    };
    FieldError(std::string field, Kind expected, const char* level = nullptr);

    std::string field;
    Kind expected;
    // The threshold level the field belongs to ("Fatal", ...), or null.
    const char* level;
};

// null, an empty object or an empty array: "nothing given".
bool isEmptyValue(const nlohmann::json& value);

// A number, or a boolean as 1 or 0; nullopt for any other kind.
std::optional<double> numberOf(const nlohmann::json& value);

// numberOf cut toward zero as a 64-bit integer: an integer exactly (an
// unsigned one past the signed range wraps, keeping its low bits), a
// fraction only within +-9e18; nullopt otherwise.
std::optional<int64_t> wholeNumberOf(const nlohmann::json& value);

// "Frequency" or "Window_size" of a sensor object: a number cut toward
// zero (or a boolean), kept modulo 65536; 1 when absent.
uint16_t readCount(const nlohmann::json& sensor, const char* key);

// "Subdir" of a sensor object; nullopt when absent.
std::optional<std::string> readSubdir(const nlohmann::json& sensor);

// How a reader takes the levels of "Threshold"; the readers of the format
// differ here.
struct ThresholdRules
{
    struct Level
    {
        // "Value" stands for an absent "High".
        bool valueAsHigh;
        // The switch when "Log" is absent.
        bool defaultLog;
    };
    Level fatal;
    Level critical;
    Level warning;
    // The level's switch is taken only when the level gives a bound.
    bool switchNeedsBound;
    // A level that is neither empty nor an object is a FieldError; else
    // it gives no threshold.
    bool levelMustBeObject;
};

// The six bounds and three switches from the sensor object's "Threshold":
// absent or empty gives none; a bound must be a number and "Log" a
// boolean.
void readThresholds(const nlohmann::json& sensor, SensorRecord& record,
                    const ThresholdRules& rules);

} // namespace common::sensors
