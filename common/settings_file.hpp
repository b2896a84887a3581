#pragma once

// The daemons' settings files: "key = value" lines, '#' comments.  Each
// daemon gives its keys their meaning; the file reading and the line
// splitting are the same for all of them.

#include <sys/stat.h>

#include <functional>
#include <string>

namespace common
{

// Calls onSetting(key, value) for every "key = value" line of text, in
// order, with both sides trimmed of blanks.  Blank lines, comments and lines
// without '=' are skipped.
void forEachSetting(
    const std::string& text,
    const std::function<void(const std::string& key, const std::string& value)>&
        onSetting);

// A settings file is root's: owned by root and writable by no one else.
// A secret one (passwords, keys) is readable by no one else either.
enum class SettingsAccess
{
    shared,
    secret,
};

// Why a file of this status is not taken as root's settings file, as in
// "owned by uid 65534, not by root"; empty when it is.
std::string settingsFileDistrust(const struct stat& st, SettingsAccess access);

struct SettingsText
{
    bool opened = false;  // false: missing, a symbolic link, or refused
    bool regular = false; // a regular file of a settings file's size
    bool refused = false; // not root's (settingsFileDistrust): as if missing
    std::string text;     // empty unless regular
    std::string problem;  // why there is no text, naming the file
};

// Reads a settings file without following a symbolic link; only a regular
// file below 64 KiB that is root's is read.
SettingsText readSettingsText(const std::string& path,
                              SettingsAccess access = SettingsAccess::shared);

} // namespace common
