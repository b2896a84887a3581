#include "settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

namespace pelko
{

namespace
{

std::string trim(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t\r");
    const auto e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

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

std::vector<std::string> addresses(const std::string& value)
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

} // namespace

Settings parseSettings(const std::string& text)
{
    Settings settings;
    settings.keyProblem = "no device_key in the settings file";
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
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        if (key == "listen")
        {
            settings.listen = addresses(value);
        }
        else if (key == "device_key")
        {
            settings.deviceKey = parseKey(value);
            settings.keyProblem =
                settings.deviceKey ? "" : "device_key is not 32 hex digits";
        }
    }
    return settings;
}

Settings readSettings(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
    {
        return {};
    }
    struct stat st
    {};
    std::string text;
    const bool regular =
        fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < 65536;
    if (regular)
    {
        char buf[4096];
        ssize_t n = 0;
        while ((n = read(fd, buf, sizeof buf)) > 0)
        {
            text.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    if (!regular)
    {
        Settings unusable;
        unusable.keyProblem = "the settings file is not a regular file";
        return unusable;
    }
    return parseSettings(text);
}

} // namespace pelko
