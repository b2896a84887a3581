#include "debug_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace pelko
{

int verbosity = 1;

void debugLog(int level, const char* format, ...)
{
    if (verbosity < level)
    {
        return;
    }
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n < 0)
    {
        va_end(again);
        return;
    }
    std::string line(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(line.data(), line.size(), format, again);
    va_end(again);
    line.back() = '\n';
    // /tmp is shared: a planted link must not redirect a root process's
    // writes, and nobody else reads what the log says.
    const int fd =
        open(debugLogPath,
             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        return;
    }
    const char* at = line.data();
    size_t left = line.size();
    while (left > 0)
    {
        const ssize_t w = write(fd, at, left);
        if (w <= 0)
        {
            break;
        }
        at += w;
        left -= static_cast<size_t>(w);
    }
    close(fd);
}

} // namespace pelko
