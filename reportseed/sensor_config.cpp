/*
 * Turns the sensor configuration files into SensorEntry records with their D-Bus path and Redfish
 * URI. buildSensorList reads and parses a file, appendSensors walks its members, appendMember
 * applies the naming and index rules of the file's type, and append adds the finished entry.
 * Members that break a rule are skipped one by one, so the rest of the file still counts. Entries
 * are added to the caller's list, which lets several files build up one list. The name helpers
 * work on text alone and depend on no state.
 */
#include "sensor_config.hpp"

#include "json_depth.hpp"
#include "report_log.hpp"
#include "sensor_record.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>

namespace reportseed
{

namespace
{

using nlohmann::json;

// Serves two purposes: the OAM numbers each key of the OAM file is expanded to, and the indexes
// isInOamList accepts.
constexpr std::array<int, 8> oamList{0, 1, 2, 3, 4, 5, 6, 7};
constexpr const char* sensorRoot = "/xyz/openbmc_project/sensors/";
constexpr const char* chassisRoot = "/redfish/v1/Chassis/";

bool contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

// The size test must come first: for a shorter text the unsigned subtraction would wrap and
// compare would throw std::out_of_range.
bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) ==
               0;
}

// A plain range test is defined for every char value, whereas std::isdigit is undefined for
// negative ones such as the bytes of UTF-8 text in a key.
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isRegularFile(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// A run of decimal digits compared with 7 without converting it, so a run
// of any length is fine.
bool digitsAboveSeven(const std::string& digits)
{
    // Leading zeros are skipped, then more than one digit left means at least 10. "007" leaves "7"
    // and is not above seven, "12" is, and an empty or all-zero run is not.
    const auto first = digits.find_first_not_of('0');
    if (first == std::string::npos)
    {
        return false;
    }
    return digits.size() - first > 1 || digits[first] > '7';
}

// The Subdir of a member, or nullopt when the member does not have the
// shape the files are written in (an object with a string Subdir).
std::optional<std::string> subdirOf(const json& value)
{
    if (!value.is_object())
    {
        return std::nullopt;
    }
    try
    {
        return common::sensors::readSubdir(value);
    }
    catch (const common::sensors::FieldError&)
    {
        return std::nullopt;
    }
}

void append(std::vector<SensorEntry>& list, const std::string& name,
            const std::string& subdir, ConfigType type)
{
    std::string path = getDbusObjectPath(name, subdir);
    // A sensor without an object path would make every report that takes
    // it unsendable, so it is left out.
    if (!path.empty())
    {
        list.push_back({name, std::move(path), type, getRedfishUri(name)});
    }
}

std::string oamName(int oam, const std::string& key)
{
    return "OAM_" + std::to_string(oam) + "_" + key;
}

// A key of the OAM file describes the same sensor on each OAM, so X_TEMP becomes OAM_0_X_TEMP to
// OAM_7_X_TEMP. The other files already hold full names, which yield one entry at most.
void appendMember(std::vector<SensorEntry>& list, const std::string& key,
                  const std::string& subdir, ConfigType type)
{
    switch (type)
    {
        case ConfigType::OAM:
            for (const int oam : oamList)
            {
                const std::string name = oamName(oam, key);
                if (isInOamList(name))
                {
                    append(list, name, subdir, type);
                }
            }
            return;
        case ConfigType::UBB:
        case ConfigType::COMMON:
            if (isInOamList(key))
            {
                append(list, key, subdir, type);
            }
            return;
        case ConfigType::RETIMER:
            // The extra digit test covers numbers isInOamList does not see. RETIMER_12_TEMP has no
            // single digit between underscores, so it yields no index and would pass; its first
            // number, 12, rejects it here.
            if (isInOamList(key) && !(contains(key, "RETIMER_") &&
                                      digitsAboveSeven(getFirstNumber(key))))
            {
                append(list, key, subdir, type);
            }
            return;
    }
    REPORT_LOG(level::error) << "Invalid config type " << static_cast<int>(type)
                             << ". Cannot get sensor config.";
}

} // namespace

json readConfigJson(const std::string& path)
{
    std::ifstream file(path);
    if (!file.is_open())
    {
        REPORT_LOG(level::error) << "config JSON file not found.";
        return nullptr;
    }
    try
    {
        json doc = common::json::parseBounded(file);
        // A parser may mark a document as discarded instead of throwing; both outcomes end as a
        // null document, so callers have a single failure to test.
        if (doc.is_discarded())
        {
            REPORT_LOG(level::error)
                << "config readings JSON parser failure. FILENAME = " << path;
            return nullptr;
        }
        return doc;
    }
    catch (const std::exception& e)
    {
        REPORT_LOG(level::error)
            << "Exception occurred while parsing JSON file. FILENAME = " << path
            << " ERROR = " << e.what();
        return nullptr;
    }
}

void appendSensors(std::vector<SensorEntry>& list, const json& doc,
                   const std::string& path, ConfigType type)
{
    if (doc.is_null() || doc.empty())
    {
        return;
    }
    if (!doc.is_object())
    {
        REPORT_LOG(level::error)
            << "Config file " << path << " holds no JSON object. Skipped.";
        return;
    }
    // json keeps object members sorted by key, so entries follow key order and not the order
    // written in the file.
    for (const auto& [key, value] : doc.items())
    {
        const std::optional<std::string> subdir = subdirOf(value);
        if (!subdir)
        {
            REPORT_LOG(level::error) << "Sensor " << key << " of " << path
                                     << " has no string Subdir. Skipped.";
            continue;
        }
        appendMember(list, key, *subdir, type);
    }
    // Only the OAM file gets derived status sensors: a rail X adds OAM_0_X_STATUS to
    // OAM_7_X_STATUS after the file's own members, with a fixed subdir.
    if (type != ConfigType::OAM)
    {
        return;
    }
    for (const auto& rail : getStatusRailNames(doc))
    {
        for (const int oam : oamList)
        {
            const std::string name = oamName(oam, rail + "_STATUS");
            if (isInOamList(name))
            {
                append(list, name, "status/", type);
            }
        }
    }
}

void buildSensorList(std::vector<SensorEntry>& list, const std::string& path,
                     ConfigType type)
{
    const json doc = readConfigJson(path);
    // A null or empty document, or a path that is not a regular file, leaves the list as it was,
    // including entries from earlier files.
    if (doc.is_null() || doc.empty() || !isRegularFile(path))
    {
        return;
    }
    appendSensors(list, doc, path, type);
}

// Strips the measurement suffix from each key and collects the rest in a set, so X_TEMP, X_CURRENT
// and X_VOLTAGE give the rail X once, in sorted order. Only the keys are looked at, not the
// members' values.
std::vector<std::string> getStatusRailNames(const json& document)
{
    std::set<std::string> rails;
    if (!document.is_object())
    {
        return {};
    }
    for (const auto& [key, value] : document.items())
    {
        // A key this short is at best the bare suffix _TEMP, which would leave an empty rail name.
        if (key.size() <= 5)
        {
            continue;
        }
        if (endsWith(key, "_TEMP"))
        {
            // 5 is the length of _TEMP; the 8 below is that of both _CURRENT and _VOLTAGE.
            rails.insert(key.substr(0, key.size() - 5));
        }
        else if (endsWith(key, "_CURRENT") || endsWith(key, "_VOLTAGE"))
        {
            rails.insert(key.substr(0, key.size() - 8));
        }
    }
    return {rails.begin(), rails.end()};
}

std::vector<int> getSensorIndexes(const std::string& name)
{
    std::vector<int> indexes;
    if (contains(name, "OAM_") || contains(name, "GPU_") ||
        contains(name, "RETIMER_"))
    {
        // The closing underscore is only looked at, not consumed, so it can open the next match:
        // GPU_1_2_X gives 1 and 2. Numbers of two or more digits do not match at all.
        static const std::regex index("_(\\d)(?=_)", std::regex::ECMAScript);
        for (auto it = std::sregex_iterator(name.begin(), name.end(), index);
             it != std::sregex_iterator(); ++it)
        {
            indexes.push_back((*it)[1].str()[0] - '0');
        }
    }
    else if (contains(name, "UBB_TEMP_OAM"))
    {
        // These names carry the number without an underscore, as in UBB_TEMP_OAM3, so the first
        // digit anywhere in the name is taken.
        static const std::regex digit("(\\d)", std::regex::ECMAScript);
        std::smatch match;
        if (std::regex_search(name, match, digit))
        {
            indexes.push_back(match[1].str()[0] - '0');
        }
    }
    return indexes;
}

// A name without an index passes, since it is not tied to one OAM. With several indexes a single
// one from 0 to 7 is enough: OAM_8_X is refused, GPU_9_1_X is accepted.
bool isInOamList(const std::string& name)
{
    const auto indexes = getSensorIndexes(name);
    return indexes.empty() ||
           std::any_of(indexes.begin(), indexes.end(), [](int i) {
               return std::find(oamList.begin(), oamList.end(), i) !=
                      oamList.end();
           });
}

std::string buildSensorPath(const std::string& name, const std::string& subdir)
{
    for (const char* kind : {"temperature/", "power/", "current/", "voltage/",
                             "status/", "utilization/"})
    {
        // The match is exact and includes the trailing slash, because the parts are joined without
        // adding one; "power" alone gives an empty path.
        if (subdir == kind)
        {
            return sensorRoot + subdir + name;
        }
    }
    return "";
}

std::string getDbusObjectPath(const std::string& name,
                              const std::string& subdir)
{
    std::string path = buildSensorPath(name, subdir);
    if (path.empty())
    {
        REPORT_LOG(level::error)
            << "Invalid subdir " << subdir << ". Cannot get dbus object path.";
    }
    return path;
}

// Keeps everything up to the end of the first run of digits: OAM_3_X_TEMP gives OAM_3 and
// RETIMER_12_X gives RETIMER_12.
std::string getNamePrefix(const std::string& text)
{
    const auto first = std::find_if(text.begin(), text.end(), isDigit);
    if (first == text.end())
    {
        return "";
    }
    const auto end = std::find_if_not(first, text.end(), isDigit);
    return {text.begin(), end};
}

// The first match of "(\d+)", found without a regular expression so that a
// run of any length costs no recursion.
std::string getFirstNumber(const std::string& text)
{
    const auto first = std::find_if(text.begin(), text.end(), isDigit);
    // Without a digit both iterators are the end, which gives an empty string.
    return {first, std::find_if_not(first, text.end(), isDigit)};
}

std::string getRedfishUri(const std::string& name)
{
    std::string chassis;
    // The order of these tests decides the chassis when a name holds several of the words:
    // OAM_2_GPU_1_X belongs to OAM_2, not to OAM_1.
    if (contains(name, "OAM_"))
    {
        chassis = getNamePrefix(name);
    }
    else if (contains(name, "RETIMER_"))
    {
        chassis = getNamePrefix(name);
        if (chassis.empty())
        {
            chassis = "RETIMER_0";
        }
    }
    else if (contains(name, "GPU_"))
    {
        const std::string prefix = getNamePrefix(name);
        // A GPU is listed under the OAM of the same number. GPU_3_X has the prefix GPU_3, whose
        // number 3 gives the chassis OAM_3.
        chassis = prefix.empty() ? "OAM_0" : "OAM_" + getFirstNumber(prefix);
    }
    else if (contains(name, "UBB_FPGA_"))
    {
        chassis = "UBB_FPGA";
    }
    else
    {
        chassis = "UBB";
    }
    return chassisRoot + chassis + "/Sensors/" + name + "/Reading";
}

std::string configFilePath(ConfigType type, const std::string& vrConfigDir)
{
    switch (type)
    {
        case ConfigType::OAM:
            return vrConfigDir + "/oam_vorel_config.json";
        case ConfigType::UBB:
            return vrConfigDir + "/ubb_vorel_config_QZ750.json";
        case ConfigType::COMMON:
            return "/var/lib/bootwright/common_vorel_config.json";
        case ConfigType::RETIMER:
            return "/etc/retimerMon/retimer_config.json";
    }
    return "";
}

} // namespace reportseed
