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

// Reads up to a newline (not kept) and nothing after it, so the socket's
// readiness still tells whether another line waits (the event fds are
// polled by their users): peeks a block, then takes only the line's bytes.
// False at EOF or error.
inline bool readLine(int fd, std::string& line)
{
    line.clear();
    char block[512];
    while (true)
    {
        ssize_t n = ::recv(fd, block, sizeof block, MSG_PEEK);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            return false;
        }
        const void* end = std::memchr(block, '\n', static_cast<size_t>(n));
        const size_t take =
            end ? static_cast<size_t>(static_cast<const char*>(end) - block) + 1
                : static_cast<size_t>(n);
        do
        {
            n = ::recv(fd, block, take, 0);
        } while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(take))
        {
            return false;
        }
        if (end)
        {
            line.append(block, take - 1);
            return true;
        }
        line.append(block, take);
    }
}

// Reads lines from a connection that only its owner reads (one request and
// its reply at a time): whole blocks, keeping what follows a line for the
// next call.
class LineReader
{
  public:
    // Lines of fd; forget() after the fd is closed or replaced.
    bool readLine(int fd, std::string& line)
    {
        while (true)
        {
            const size_t at = pending_.find('\n');
            if (at != std::string::npos)
            {
                line.assign(pending_, 0, at);
                pending_.erase(0, at + 1);
                return true;
            }
            char block[4096];
            const ssize_t n = ::read(fd, block, sizeof block);
            if (n < 0 && errno == EINTR)
            {
                continue;
            }
            if (n <= 0)
            {
                return false;
            }
            pending_.append(block, static_cast<size_t>(n));
        }
    }

    void forget()
    {
        pending_.clear();
    }

  private:
    std::string pending_;
};

} // namespace ubbsim::socket
