/*
 * Loads a settings file into memory and splits such text into keys and values. The file is opened
 * once, and its type, size, owner and mode are taken from the open descriptor, so the checks and
 * the read concern the same file even if the path is replaced meanwhile. Failures come back as
 * flags and a message in SettingsText. Splitting is a separate step that works on any text.
 */
#include "settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace common
{

namespace
{

// Dropping '\r' lets files with CRLF line ends work. Once a first character is found, the search
// for the last one cannot fail.
std::string trim(const std::string& s)
{
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos)
    {
        return "";
    }
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// The size must stay below this, so 65535 bytes is the longest file read.
constexpr off_t maxSettingsSize = 65536;

// Why open(O_NOFOLLOW) failed with error.
std::string openProblem(const std::string& path, int error)
{
    switch (error)
    {
        case ENOENT:
            return path + " is missing";
        case ELOOP:
            return path + " is a symbolic link, which is not followed";
        default:
            return "cannot open " + path + ": " + std::strerror(error);
    }
}

} // namespace

void forEachSetting(
    const std::string& text,
    const std::function<void(const std::string& key, const std::string& value)>&
        onSetting)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
    {
        line = trim(line);
        // Only the first '=' splits, so "a = b=c" gives "a" and "b=c". An empty key or value is
        // still passed on, and a '#' later in the line stays part of the value.
        const auto eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos)
        {
            continue;
        }
        onSetting(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
    }
}

// The first failing check gives the reason: owner, then write bits, then read bits. Mode 0644
// passes as shared but is turned down as secret.
std::string settingsFileDistrust(const struct stat& st, SettingsAccess access)
{
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o",
                  static_cast<unsigned>(st.st_mode & 07777));
    if (st.st_uid != 0)
    {
        return "owned by uid " + std::to_string(st.st_uid) + ", not by root";
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    {
        return std::string("writable by group or others (mode ") + mode + ")";
    }
    if (access == SettingsAccess::secret &&
        (st.st_mode & (S_IRGRP | S_IROTH)) != 0)
    {
        return std::string("readable by group or others (mode ") + mode + ")";
    }
    return "";
}

SettingsText readSettingsText(const std::string& path, SettingsAccess access)
{
    SettingsText result;
    // O_NOFOLLOW guards only the last part of the path; links among its folders are still
    // followed.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
    {
        result.problem = openProblem(path, errno);
        return result;
    }
    struct stat st
    {};
    const bool known = fstat(fd, &st) == 0;
    result.regular =
        known && S_ISREG(st.st_mode) && st.st_size < maxSettingsSize;
    const std::string distrust =
        result.regular ? settingsFileDistrust(st, access) : "";
    if (!result.regular)
    {
        // The open itself worked, so opened is true although there is no text, which tells this
        // case from a missing file.
        result.opened = true;
        if (!known)
        {
            result.problem =
                "cannot read " + path + ": " + std::strerror(errno);
        }
        else if (S_ISDIR(st.st_mode))
        {
            result.problem = path + " is a directory, not a regular file";
        }
        else if (S_ISREG(st.st_mode))
        {
            result.problem = path + " is " + std::to_string(st.st_size) +
                             " bytes long, too long for a settings file";
        }
        else
        {
            result.problem = path + " is not a regular file";
        }
    }
    else if (!distrust.empty())
    {
        // Clearing regular keeps the rule that text is empty unless regular is set. As opened
        // stays false, only refused and problem tell this from a missing file.
        result.regular = false;
        result.refused = true;
        result.problem = path + " is not taken as root's: " + distrust;
    }
    else
    {
        result.opened = true;
        char buf[4096];
        ssize_t n = 0;
        while ((n = read(fd, buf, sizeof buf)) > 0)
        {
            // A read may return less than the buffer holds, so exactly n bytes are appended.
            result.text.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return result;
}

} // namespace common
