#include "settings.hpp"

#include "settings_file.hpp"

#include <cstdlib>
#include <sstream>

namespace pelko
{

namespace
{

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<std::array<uint8_t, 16>> parseKey(const std::string& hex)
{
    if (hex.size() != 32)
    {
        return std::nullopt;
    }
    std::array<uint8_t, 16> key{};
    for (size_t i = 0; i < hex.size(); ++i)
    {
        const int v = hexDigit(hex[i]);
        if (v < 0)
        {
            return std::nullopt;
        }
        key[i / 2] = static_cast<uint8_t>(key[i / 2] << 4 | v);
    }
    return key;
}

std::vector<std::string> words(const std::string& value)
{
    std::vector<std::string> out;
    std::string word;
    std::istringstream in(value);
    while (in >> word)
    {
        std::istringstream parts(word);
        std::string part;
        while (std::getline(parts, part, ','))
        {
            if (!part.empty())
            {
                out.push_back(part);
            }
        }
    }
    return out;
}

// A positive decimal count; the default stays otherwise.
void positive(const std::string& value, int& out)
{
    char* end = nullptr;
    const long v = std::strtol(value.c_str(), &end, 10);
    if (end != value.c_str() && *end == '\0' && v > 0 && v <= 1000000)
    {
        out = static_cast<int>(v);
    }
}

} // namespace

Settings parseSettings(const std::string& text)
{
    Settings settings;
    settings.keyProblem = "no device_key in the settings file";
    common::forEachSetting(
        text, [&settings](const std::string& key, const std::string& value) {
            if (key == "listen")
            {
                settings.listen = words(value);
            }
            else if (key == "device_key")
            {
                settings.deviceKey = parseKey(value);
                settings.keyProblem =
                    settings.deviceKey ? "" : "device_key is not 32 hex digits";
            }
            else if (key == "allow_users")
            {
                settings.allowUsers = words(value);
            }
            else if (key == "allow_groups")
            {
                settings.allowGroups = words(value);
            }
            else if (key == "max_connections")
            {
                positive(value, settings.maxConnections);
            }
            else if (key == "request_timeout")
            {
                positive(value, settings.requestTimeout);
            }
        });
    return settings;
}

Settings readSettings(const std::string& path)
{
    const common::SettingsText file =
        common::readSettingsText(path, common::SettingsAccess::secret);
    if (!file.regular)
    {
        Settings unusable;
        unusable.keyProblem = file.problem;
        return unusable;
    }
    return parseSettings(file.text);
}

} // namespace pelko
