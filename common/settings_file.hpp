#pragma once

// The daemons' settings files: "key = value" lines, '#' comments.  Each
// daemon gives its keys their meaning; the file reading and the line
// splitting are the same for all of them.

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

struct SettingsText
{
    bool opened = false;  // false: missing or a symbolic link
    bool regular = false; // a regular file of a settings file's size
    std::string text;     // empty unless regular
};

// Reads a settings file without following a symbolic link; only a regular
// file below 64 KiB is read.
SettingsText readSettingsText(const std::string& path);

} // namespace common
