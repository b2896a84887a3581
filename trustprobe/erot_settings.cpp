/*
 * Turns settings text into a Settings value, with fallbacks in place of errors. readSettings
 * fetches the text and parseSettings passes each key and value to a strict parser. A malformed
 * digest leaves rootDigest empty, while a malformed guard word becomes defaultResetGuard.
 */
#include "erot_settings.hpp"

#include "settings_file.hpp"

#include <cctype>
#include <cstdio>
#include <sstream>

namespace erot
{
namespace
{

std::optional<std::array<uint8_t, 48>> parseDigest(const std::string& hex)
{
    if (hex.size() != 96)
    {
        return std::nullopt;
    }
    std::array<uint8_t, 48> digest{};
    for (size_t i = 0; i < hex.size(); ++i)
    {
        const int c = std::tolower(static_cast<unsigned char>(hex[i]));
        int v = 0;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else
            return std::nullopt;
        // Two digits make one byte, high half first: "a3" gives 0x0a, then 0xa3.
        digest[i / 2] = static_cast<uint8_t>(digest[i / 2] << 4 | v);
    }
    return digest;
}

std::optional<uint32_t> parseWord(const std::string& text)
{
    try
    {
        size_t used = 0;
        // Base 0 accepts decimal, 0x for hex and a leading 0 for octal, so "010" is 8. Comparing
        // used with the size rejects trailing text such as "12x".
        const unsigned long v = std::stoul(text, &used, 0);
        if (used == text.size() && v <= 0xFFFFFFFFul)
        {
            return static_cast<uint32_t>(v);
        }
    }
    catch (const std::exception&)
    {}
    return std::nullopt;
}

} // namespace

Settings parseSettings(const std::string& text)
{
    Settings settings;
    common::forEachSetting(text, [&settings](const std::string& key,
                                             const std::string& value) {
        if (key == "root_digest")
        {
            settings.rootDigest = parseDigest(value);
        }
        else if (key == "reset_guard")
        {
            settings.resetGuard = parseWord(value).value_or(defaultResetGuard);
        }
    });
    return settings;
}

Settings readSettings(const std::string& path)
{
    const common::SettingsText file = common::readSettingsText(path);
    if (file.refused)
    {
        std::fprintf(stderr, "%s; taken as missing\n", file.problem.c_str());
    }
    // A file that was not opened yields the default Settings.
    return file.opened ? parseSettings(file.text) : Settings{};
}

} // namespace erot
