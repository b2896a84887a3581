/*
 * Turns a small key=value file into two 8-byte passwords, or into a text saying why one is absent.
 * loadRmPasswords judges the file through its open descriptor and passes the content to
 * parseRmPasswords, which touches no file. Callers have to look at problem, since a result can
 * hold one password and still report the other. Password values stay out of that text.
 */
#include "settings.hpp"

#include "settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fusewarden
{

namespace
{

constexpr size_t maxFileSize = 4096;

void addProblem(RmPasswords& result, const std::string& text)
{
    if (!result.problem.empty())
    {
        result.problem += "; ";
    }
    result.problem += text;
}

// A value of another length leaves the slot untouched, so the last well-formed duplicate wins.
// Trailing characters count: 8 characters plus a carriage return are 9 bytes and are refused.
void takeValue(RmPasswords& result, std::optional<Password>& slot,
               std::string_view key, std::string_view value)
{
    if (value.size() != Password{}.size())
    {
        addProblem(result, std::string(key) + " password is not 8 bytes long");
        return;
    }
    Password password{};
    std::copy(value.begin(), value.end(), password.begin());
    slot = password;
}

} // namespace

RmPasswords parseRmPasswords(std::string_view text)
{
    RmPasswords result;
    while (!text.empty())
    {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size()
                                                         : end + 1);
        if (line.empty() || line.front() == '#')
        {
            continue;
        }
        // Only the first '=' splits, so unlock=ab=cdefg gives the 8-byte value ab=cdefg. Without
        // '=' the whole line is the key and the value is empty.
        size_t eq = line.find('=');
        std::string_view key = line.substr(0, eq);
        std::string_view value = eq == std::string_view::npos
                                     ? std::string_view{}
                                     : line.substr(eq + 1);
        if (key == "unlock")
        {
            takeValue(result, result.unlock, key, value);
        }
        else if (key == "update")
        {
            takeValue(result, result.update, key, value);
        }
    }
    // A value of the wrong length has already put its key into problem; the search keeps it from
    // being reported again as absent.
    if (!result.unlock && result.problem.find("unlock") == std::string::npos)
    {
        addProblem(result, "no unlock password");
    }
    if (!result.update && result.problem.find("update") == std::string::npos)
    {
        addProblem(result, "no update password");
    }
    return result;
}

RmPasswords loadRmPasswords(const std::string& path)
{
    RmPasswords failed;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
    {
        failed.problem = "cannot open " + path + ": " + std::strerror(errno);
        return failed;
    }
    struct stat st
    {};
    std::string text;
    // fstat asks about the open descriptor, so the checks and the read below concern the same file
    // even if the path is replaced meanwhile.
    const bool small = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                       static_cast<size_t>(st.st_size) <= maxFileSize;
    const std::string distrust =
        small ? common::settingsFileDistrust(st, common::SettingsAccess::secret)
              : "";
    if (!small)
    {
        failed.problem = path + " is not a small regular file";
    }
    else if (!distrust.empty())
    {
        failed.problem = path + " is not taken as root's: " + distrust;
    }
    else
    {
        text.resize(static_cast<size_t>(st.st_size));
        ssize_t n = read(fd, text.data(), text.size());
        // An empty file passes here, 0 being equal to 0, and the parser then reports both
        // passwords.
        if (n != static_cast<ssize_t>(text.size()))
        {
            failed.problem = "cannot read " + path;
        }
    }
    close(fd);
    if (!failed.problem.empty())
    {
        return failed;
    }
    RmPasswords result = parseRmPasswords(text);
    std::fill(text.begin(), text.end(), '\0');
    if (!result.problem.empty())
    {
        result.problem = path + ": " + result.problem;
    }
    return result;
}

} // namespace fusewarden
