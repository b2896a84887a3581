#include "erot_settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <sstream>

namespace erot
{
namespace
{

std::string trim(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t\r");
    const auto e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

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
        digest[i / 2] = static_cast<uint8_t>(digest[i / 2] << 4 | v);
    }
    return digest;
}

std::optional<uint32_t> parseWord(const std::string& text)
{
    try
    {
        size_t used = 0;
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
        if (key == "root_digest")
        {
            settings.rootDigest = parseDigest(value);
        }
        else if (key == "reset_guard")
        {
            settings.resetGuard = parseWord(value).value_or(defaultResetGuard);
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
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < 65536)
    {
        char buf[4096];
        ssize_t n = 0;
        while ((n = read(fd, buf, sizeof buf)) > 0)
        {
            text.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return parseSettings(text);
}

} // namespace erot
