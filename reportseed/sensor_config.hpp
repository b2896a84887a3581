#pragma once

// The board's sensors as the sensor configuration files describe them, and
// the names the telemetry reports give them: the D-Bus object path of each
// sensor and the Redfish URI of its reading.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace reportseed
{

enum class ConfigType : int
{
    OAM = 0,
    UBB = 1,
    COMMON = 2,
    RETIMER = 3,
};

struct SensorEntry
{
    std::string name;
    std::string objectPath;
    ConfigType type;
    std::string redfishUri;

    bool operator==(const SensorEntry&) const = default;
};

// The parsed file; a null document when it cannot be opened or parsed.
nlohmann::json readConfigJson(const std::string& path);

// Appends the sensors of one configuration file to list.
void buildSensorList(std::vector<SensorEntry>& list, const std::string& path,
                     ConfigType type);

// The same, from a document already read (path names it in log lines).
void appendSensors(std::vector<SensorEntry>& list, const nlohmann::json& doc,
                   const std::string& path, ConfigType type);

// Rails of the OAM file whose status sensors are published too.
std::vector<std::string> getStatusRailNames(const nlohmann::json& document);

std::vector<int> getSensorIndexes(const std::string& name);
bool isInOamList(const std::string& name);

std::string buildSensorPath(const std::string& name, const std::string& subdir);
std::string getDbusObjectPath(const std::string& name,
                              const std::string& subdir);

std::string getNamePrefix(const std::string& text);
std::string getFirstNumber(const std::string& text);
std::string getRedfishUri(const std::string& name);

// The file of a type inside the folder bootwright names (OAM, UBB) or at
// its fixed place (COMMON, RETIMER); empty for any other type.
std::string configFilePath(ConfigType type, const std::string& vrConfigDir);

} // namespace reportseed
