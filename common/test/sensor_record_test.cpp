// The fields that the sensor configuration readers share: the counts'
// conversion and the naming of a field of the wrong kind.

#include "sensor_record.hpp"

#include <nlohmann/json.hpp>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace
{

using common::sensors::FieldError;
using nlohmann::json;

// A missing field counts as 1. Otherwise the fraction is cut first and the rest taken modulo
// 65536: -1.5 becomes -1 and then 65535.
TEST(SensorRecordCount, CutTowardZeroAndKeptModulo65536)
{
    struct Case
    {
        const char* sensor;
        uint16_t count;
    };
    // 9007199254740995 is 2^53 + 3. As a double it would round to 2^53 + 4 and give 4 instead of
    // 3. For the negative number past the 64-bit range, -6144 modulo 65536 is 59392.
    const Case cases[] = {
        {R"({})", 1},
        {R"({"Frequency": 2.9})", 2},
        {R"({"Frequency": 65537})", 1},
        {R"({"Frequency": -1})", 65535},
        {R"({"Frequency": -1.5})", 65535},
        {R"({"Frequency": true})", 1},
        {R"({"Frequency": false})", 0},
        // Integers past a double's 53 bits are taken exactly.
        {R"({"Frequency": 9007199254740995})", 3},
        {R"({"Frequency": 18446744073709551615})", 65535},
        // A fraction past the 64-bit range (2^63 + 6144).
        {R"({"Frequency": 9223372036854781952.0})", 6144},
        {R"({"Frequency": -9223372036854781952.0})", 59392},
        {R"({"Frequency": 1e30})", 0},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.count, common::sensors::readCount(json::parse(c.sensor),
                                                      "Frequency"))
            << c.sensor;
    }
}

TEST(SensorRecordFields, WrongKindsNameTheFieldAndItsLevel)
{
    // The levels differ in their rules on purpose: of the three only Fatal has valueAsHigh set,
    // and the case with a wrong Value is a Fatal one.
    const common::sensors::ThresholdRules strict{
        .fatal = {.valueAsHigh = true, .defaultLog = true},
        .critical = {.valueAsHigh = false, .defaultLog = true},
        .warning = {.valueAsHigh = false, .defaultLog = false},
        .switchNeedsBound = false,
        .levelMustBeObject = true,
    };
    struct Case
    {
        const char* sensor;
        const char* what;
        const char* level; // nullptr: outside the levels
    };
    // The Critical case has two wrong fields, Log and Low. Log is the one expected, so the order
    // in which a level's fields are read is part of what is checked.
    const Case cases[] = {
        {R"({"Threshold": 5})", "Threshold is not a JSON object", nullptr},
        {R"({"Threshold": {"Fatal": 3}})", "Threshold.Fatal is not a JSON object",
         "Fatal"},
        {R"({"Threshold": {"Fatal": {"Value": "x"}}})",
         "Threshold.Fatal.Value is not a number", "Fatal"},
        {R"({"Threshold": {"Critical": {"High": 1, "Log": 1, "Low": "x"}}})",
         "Threshold.Critical.Log is not a boolean", "Critical"},
        {R"({"Threshold": {"Warning": {"Log": "no"}}})",
         "Threshold.Warning.Log is not a boolean", "Warning"},
        {R"({"Subdir": ["power/"]})", "Subdir is not a string", nullptr},
        {R"({"Frequency": "2"})", "Frequency is not a number", nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.sensor);
        const json sensor = json::parse(c.sensor);
        common::sensors::SensorRecord record;
        // A row has one of the three top-level fields, and the readers must pass over those that
        // are absent without throwing, so that the error comes from the reader the row is meant
        // for.
        try
        {
            common::sensors::readCount(sensor, "Frequency");
            common::sensors::readSubdir(sensor);
            common::sensors::readThresholds(sensor, record, strict);
            // Reached only when none of the readers threw; without it such a row would pass
            // unnoticed.
            ADD_FAILURE() << "read without an error";
        }
        catch (const FieldError& e)
        {
            EXPECT_STREQ(c.what, e.what());
            // Both sides may be null, and strcmp must not be given a null pointer, so the null
            // cases are settled first.
            EXPECT_TRUE(c.level == nullptr ? e.level == nullptr
                                           : e.level != nullptr &&
                                                 std::strcmp(c.level, e.level) == 0);
        }
    }
}

} // namespace
