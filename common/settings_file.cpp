#include "settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

namespace common
{

namespace
{

std::string trim(const std::string& s)
{
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos)
    {
        return "";
    }
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

constexpr off_t maxSettingsSize = 65536;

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
        const auto eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos)
        {
            continue;
        }
        onSetting(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
    }
}

SettingsText readSettingsText(const std::string& path)
{
    SettingsText result;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
    {
        return result;
    }
    result.opened = true;
    struct stat st
    {};
    result.regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                     st.st_size < maxSettingsSize;
    if (result.regular)
    {
        char buf[4096];
        ssize_t n = 0;
        while ((n = read(fd, buf, sizeof buf)) > 0)
        {
            result.text.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return result;
}

} // namespace common
