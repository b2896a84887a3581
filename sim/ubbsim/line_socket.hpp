#pragma once

// Line-at-a-time I/O on the control socket, shared by the server, the
// control client and the GPIO stand-in (header-only: the stand-in is a
// separate, uninstrumented library).

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace ubbsim::socket
{

inline constexpr const char* controlPath = "/run/ubbsim/control.sock";

// A connected stream socket, or -1 with errno set.
inline int connectTo(const char* path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || std::strlen(path) >= sizeof addr.sun_path)
    {
        if (fd >= 0)
        {
            ::close(fd);
        }
        errno = EINVAL;
        return -1;
    }
    std::strcpy(addr.sun_path, path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

inline bool sendAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size())
    {
        const ssize_t n =
            ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads up to a newline (not kept) byte by byte, so nothing after it is
// consumed; false at EOF or error.
inline bool readLine(int fd, std::string& line)
{
    line.clear();
    char c;
    while (true)
    {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            return false;
        }
        if (c == '\n')
        {
            return true;
        }
        line += c;
    }
}

} // namespace ubbsim::socket
