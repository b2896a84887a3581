/*
 * Combines the temperatures of 17 table members into one result for each of three levels: warning,
 * critical and fatal. A call of updateConsolidatedTemps reads one property over D-Bus into
 * consolidatedTempTable, and only a "Value" call goes on to form margins and write
 * readingStore.consolidatedTemp. Margins use the thresholds that earlier calls left in the table,
 * so those have to be read before "Value". A failed read is kept as not-a-number, which makes the
 * levels that need it unavailable until a later read succeeds.
 */
#include "consolidated.hpp"

#include "dbus_client.hpp"
#include "logging.hpp"
#include "product.hpp"
#include "read_tables.hpp"
#include "reading_store.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace sensorwatchd
{

namespace
{

// Marks a margin or result that could not be formed. As a plain number it would just look like a
// large margin, so failedLevel carries the failure separately.
constexpr int32_t unavailable = 65535;
constexpr unsigned memberCount = 17;
constexpr const char* temperaturePath =
    "/xyz/openbmc_project/sensors/temperature/";

enum Level : unsigned
{
    warning = 0,
    critical = 1,
    fatal = 2,
};

// Indexed by level, then by the member's position in consolidatedTempTable.
std::array<std::array<int32_t, memberCount>, 3> margins = [] {
    std::array<std::array<int32_t, memberCount>, 3> m{};
    for (auto& level : m)
    {
        level.fill(unavailable);
    }
    return m;
}();

struct PropertyRead
{
    const char* interface;
    double ConsolidatedMember::*field;
};

const PropertyRead* propertyRead(const std::string& property)
{
    // Static, because the returned pointer refers into this table.
    static const std::pair<const char*, PropertyRead> reads[] = {
        {"Value",
         {"xyz.openbmc_project.Sensor.Value", &ConsolidatedMember::value}},
        {"WarningHigh",
         {"xyz.openbmc_project.Sensor.Threshold.Warning",
          &ConsolidatedMember::warningHigh}},
        {"CriticalHigh",
         {"xyz.openbmc_project.Sensor.Threshold.Critical",
          &ConsolidatedMember::criticalHigh}},
        {"FatalHigh",
         {"xyz.openbmc_project.Sensor.Threshold.Fatal",
          &ConsolidatedMember::fatalHigh}},
    };
    for (const auto& [name, read] : reads)
    {
        if (property == name)
        {
            return &read;
        }
    }
    return nullptr;
}

bool isProduct755()
{
    std::string product;
    // A failed identification counts as any other product, so all 17 members are then used.
    return identifyProduct(product) == 0 && product == "QZ755";
}

// The member's property as a double; throws on any failure.
double readMember(const ConsolidatedMember& member, const std::string& property)
{
    const PropertyRead* read = propertyRead(property);
    if (read == nullptr)
    {
        throw std::runtime_error("unknown property " + property);
    }
    sdbus::Variant reply =
        getProperty(member.service, temperaturePath + member.name,
                    read->interface, property);
    if (!reply.containsValueOfType<double>())
    {
        throw std::runtime_error("the reply does not hold a double");
    }
    return reply.get<double>();
}

void logWarningMargin(const ConsolidatedMember& member)
{
    Logger(6, __FILE__, __LINE__, true, false, true, "", "", "", "")
        << "Vorel Temperature Sensor - " << member.name
        << " (Current Value : " << member.value << " C )"
        << " has exceeded Warning Temperature Margin of " << member.warningHigh
        << " C";
}

// Without a value no level can be formed; a missing threshold fails its own level only.
void formMargins(unsigned index, std::array<bool, 3>& failedLevel)
{
    ConsolidatedMember& member = consolidatedTempTable[index];
    if (std::isnan(member.value))
    {
        for (unsigned level = 0; level < 3; ++level)
        {
            margins[level][index] = unavailable;
            failedLevel[level] = true;
        }
        member.warningLogged = false;
        return;
    }
    const double thresholds[] = {member.warningHigh, member.criticalHigh,
                                 member.fatalHigh};
    for (unsigned level = 0; level < 3; ++level)
    {
        if (std::isnan(thresholds[level]))
        {
            margins[level][index] = unavailable;
            failedLevel[level] = true;
            continue;
        }
        const int32_t margin =
            consolidatedMargin(thresholds[level], member.value);
        margins[level][index] = margin;
        if (level != warning)
        {
            continue;
        }
        // Logs once per excursion: the flag holds back repeats until the margin is positive again
        // or the value is lost. A missing warning threshold leaves the flag as it was.
        if (margin <= 0 && !member.warningLogged)
        {
            member.warningLogged = true;
            logWarningMargin(member);
        }
        else if (margin > 0)
        {
            member.warningLogged = false;
        }
    }
}

void computeResults(const std::array<bool, 3>& failedLevel)
{
    const unsigned n = isProduct755() ? 15 : memberCount;
    for (unsigned level = 0; level < 3; ++level)
    {
        // One failed member makes the whole level unavailable, since the smallest margin might
        // have been its own.
        if (failedLevel[level])
        {
            readingStore.consolidatedTemp[level] = unavailable;
            continue;
        }
        unsigned smallest = 0;
        for (unsigned i = 1; i < n; ++i)
        {
            // The member closest to its threshold, or furthest above it, decides the level; on a
            // tie the lower index wins.
            if (margins[level][i] < margins[level][smallest])
            {
                smallest = i;
            }
        }
        const ConsolidatedMember& member = consolidatedTempTable[smallest];
        const int32_t offset = level == warning    ? member.tcontrolRef
                               : level == critical ? member.criticalRef
                                                   : member.fatalRef;
        // With a reference of 90 and a smallest margin of 12 the result is 78; a margin of -3
        // gives 93.
        readingStore.consolidatedTemp[level] =
            consolidatedResult(offset, margins[level][smallest]);
    }
}

} // namespace

int32_t consolidatedMargin(double threshold, double value)
{
    // Truncation is toward zero: 100 - 99.5 gives 0, and so does 100 - 100.5.
    const double margin = std::trunc(threshold - value);
    if (std::isnan(margin))
    {
        return unavailable;
    }
    // Clamped while still a double, because converting an out-of-range double to int32_t is
    // undefined.
    return static_cast<int32_t>(std::clamp(
        margin, static_cast<double>(std::numeric_limits<int32_t>::min()),
        static_cast<double>(std::numeric_limits<int32_t>::max())));
}

int32_t consolidatedResult(int32_t offset, int32_t margin)
{
    // Widened first, as subtracting a margin near the int32_t minimum would overflow 32 bits.
    const int64_t result = static_cast<int64_t>(offset) - margin;
    return static_cast<int32_t>(
        std::clamp<int64_t>(result, std::numeric_limits<int32_t>::min(),
                            std::numeric_limits<int32_t>::max()));
}

int updateConsolidatedTemps(const std::string& property)
{
    std::array<bool, 3> failedLevel{false, false, false};
    int result = 0;
    const PropertyRead* read = propertyRead(property);
    for (unsigned index = 0; index < memberCount; ++index)
    {
        ConsolidatedMember& member = consolidatedTempTable[index];
        const bool warmestGpu = member.name == "GPU_WARMEST_DIE_TEMP" ||
                                member.name == "GPU_WARMEST_MEMORY_TEMP";
        if (warmestGpu && property == "CriticalHigh")
        {
            // Set without a read. At a value of 50 the margin is 2147483597, too large to decide
            // the critical level against ordinary margins.
            member.criticalHigh = 2147483647.0;
            continue;
        }
        if (warmestGpu && isProduct755())
        {
            continue;
        }
        try
        {
            const double value = readMember(member, property);
            // A fixedLimit other than 255 replaces the threshold read, but the read must still
            // succeed.
            if (property == "WarningHigh" && member.fixedLimit != 255)
            {
                member.warningHigh = member.fixedLimit;
            }
            else
            {
                member.*(read->field) = value;
            }
        }
        catch (const std::exception& e)
        {
            Logger(3, __FILE__, __LINE__, true, false, true, "", "", "", "")
                << "failed to make a d-bus call to get property for "
                   "temperature sensor margin fail, ERROR= "
                << e.what() << " CSD index: " << index;
            result = 1;
            // An unknown property has no field to mark, so the member stays untouched and the call
            // returns 1.
            if (read == nullptr)
            {
                continue;
            }
            member.*(read->field) = std::numeric_limits<double>::quiet_NaN();
            // "Value" also ends up as fatal here, but its branch below marks all three levels and
            // ignores this.
            const Level level = property == "WarningHigh"    ? warning
                                : property == "CriticalHigh" ? critical
                                                             : fatal;
            if (property == "Value")
            {
                for (unsigned l = 0; l < 3; ++l)
                {
                    margins[l][index] = unavailable;
                    failedLevel[l] = true;
                }
                member.warningLogged = false;
            }
            else
            {
                margins[level][index] = unavailable;
                failedLevel[level] = true;
            }
            continue;
        }
        if (property == "Value")
        {
            formMargins(index, failedLevel);
        }
    }
    if (property == "Value")
    {
        computeResults(failedLevel);
    }
    // 1 if any read threw; a not-a-number that was read successfully still returns 0.
    return result;
}

} // namespace sensorwatchd
