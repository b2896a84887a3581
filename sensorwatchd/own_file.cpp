/*
 * Opens files by name only when they turn out to be the process's own, and writes whole strings to
 * them. The checks run on the open descriptor, not on the path, so a name swapped after the open
 * cannot change what was checked.
 */
#include "own_file.hpp"

#include "logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace sensorwatchd
{

#define OWN_LOG(level)                                                         \
    Logger(level, __FILE__, __LINE__, true, false, true, "", "", "", "")

// O_NONBLOCK: a planted FIFO must not block; regular files ignore it.
int openOwnFile(const std::string& path, int flags)
{
    const int fd =
        ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0)
    {
        if (errno == ELOOP)
        {
            OWN_LOG(3) << "Refusing " << path << ": a symbolic link";
        }
        return -1;
    }
    struct stat st
    {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid())
    {
        OWN_LOG(3) << "Refusing " << path
                   << ": not a regular file owned by root";
        ::close(fd);
        return -1;
    }
    return fd;
}

bool writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size())
    {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            return false;
        }
        // A write may take fewer bytes than asked: with 10 bytes and 4 taken, the next call starts
        // at byte 4 and asks for 6.
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace sensorwatchd
