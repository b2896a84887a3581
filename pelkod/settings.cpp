/*
 * Turns the text of the settings file into a Settings value and lists the allowed names that match
 * no one. readSettings() fetches the text and parseSettings() starts from the defaults and
 * overwrites what the text names; unknown keys are ignored. Bad values are not fatal: a bad count
 * leaves the number as it was, and a missing or bad key is explained in keyProblem.
 * allowProblems() is a separate step because it asks the machine's user and group databases.
 */
#include "settings.hpp"

#include "settings_file.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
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
    // Exactly 32 digits, so i / 2 below stays within the 16 bytes.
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
        // The first digit of a pair moves up when the second arrives: "a7" gives 10, then 10 << 4
        // | 7 = 167.
        key[i / 2] = static_cast<uint8_t>(key[i / 2] << 4 | v);
    }
    return key;
}

// Splits at white space and commas and drops empty parts: "a, b,,c" gives a, b and c. A blank
// value gives an empty list.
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
    // Refuses an empty value, trailing text such as "30s", zero and negatives. A number too large
    // for long comes back as LONG_MAX or LONG_MIN and fails the range check.
    if (end != value.c_str() && *end == '\0' && v > 0 && v <= 1000000)
    {
        out = static_cast<int>(v);
    }
}

// A name of digits only is taken for an id, as the peer check takes it;
// (uid_t)-1 and (gid_t)-1 are no one's.
bool validId(const std::string& digits)
{
    // strtoull() sets errno only on failure, so an older error has to be cleared first.
    errno = 0;
    const unsigned long long v = std::strtoull(digits.c_str(), nullptr, 10);
    // With a 32-bit uid_t, 4294967294 is the highest id accepted. The same bound serves for gids.
    return errno == 0 && v < std::numeric_limits<uid_t>::max();
}

void checkNames(const char* key, const char* kind, const char* idKind,
                const std::vector<std::string>& names,
                bool (*known)(const std::string&),
                std::vector<std::string>& problems)
{
    for (const std::string& name : names)
    {
        const bool number =
            name.find_first_not_of("0123456789") == std::string::npos;
        // A number is judged by its range alone, so an id without an account is not reported. A
        // name must be known to the machine.
        if (number ? validId(name) : known(name))
        {
            continue;
        }
        problems.push_back(std::string(key) + " in " + settingsPath + ": " +
                           (number ? "\"" + name + "\" is not a valid " + idKind
                                   : "no " + std::string(kind) + " \"" + name +
                                         "\" on this machine") +
                           "; it admits no one");
    }
}

} // namespace

std::vector<std::string> allowProblems(const Settings& settings)
{
    std::vector<std::string> problems;
    checkNames(
        "allow_users", "user", "uid", settings.allowUsers,
        [](const std::string& name) {
            // Also null when the lookup itself fails, so a name can be reported while the user
            // database is unreachable.
            return getpwnam(name.c_str()) != nullptr;
        },
        problems);
    checkNames(
        "allow_groups", "group", "gid", settings.allowGroups,
        [](const std::string& name) {
            return getgrnam(name.c_str()) != nullptr;
        },
        problems);
    return problems;
}

Settings parseSettings(const std::string& text)
{
    Settings settings;
    // Stands until a device_key setting is met, which replaces it.
    settings.keyProblem = "no device_key in the settings file";
    common::forEachSetting(
        text, [&settings](const std::string& key, const std::string& value) {
            if (key == "listen")
            {
                // Replaces the loopback defaults rather than adding to them. A blank value leaves
                // no address, and runServer() then returns 255.
                settings.listen = words(value);
            }
            else if (key == "device_key")
            {
                settings.deviceKey = parseKey(value);
                // An invalid key also discards one accepted earlier in the same text.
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
        // Falls back to the defaults: loopback addresses, no key and no allowed users or groups.
        Settings unusable;
        unusable.keyProblem = file.problem;
        return unusable;
    }
    return parseSettings(file.text);
}

} // namespace pelko
