#include "link.hpp"

#include "line_socket.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace gpiosim
{

namespace
{

std::mutex linkLock;
int linkFd = -1;

// A forked child must not share the parent's stream.
void forgetInChild()
{
    linkFd = -1;
}

int connectBoard()
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once,
                 [] { pthread_atfork(nullptr, nullptr, forgetInChild); });
    const int fd = ubbsim::socket::connectTo(ubbsim::socket::controlPath);
    if (fd < 0)
    {
        errno = ENXIO;
    }
    return fd;
}

std::optional<std::string> decode(const std::string& reply)
{
    if (reply == "ok")
    {
        return std::string();
    }
    if (reply.rfind("ok ", 0) == 0)
    {
        return reply.substr(3);
    }
    if (reply == "error busy")
        errno = EBUSY;
    else if (reply == "error absent" || reply.rfind("error no line", 0) == 0)
        errno = ENODEV;
    else
        errno = EIO;
    return std::nullopt;
}

} // namespace

bool readLine(int fd, std::string& line)
{
    return ubbsim::socket::readLine(fd, line);
}

std::optional<std::string> ask(const std::string& request)
{
    std::lock_guard guard(linkLock);
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        if (linkFd < 0 && (linkFd = connectBoard()) < 0)
        {
            return std::nullopt;
        }
        std::string reply;
        if (ubbsim::socket::sendAll(linkFd, request + "\n") &&
            readLine(linkFd, reply))
        {
            return decode(reply);
        }
        ::close(linkFd);
        linkFd = -1;
    }
    errno = EIO;
    return std::nullopt;
}

int watch(const std::string& line, const std::string& edges)
{
    const int fd = connectBoard();
    if (fd < 0)
    {
        return -1;
    }
    std::string reply;
    if (!ubbsim::socket::sendAll(fd,
                                 "line watch " + line + " " + edges + "\n") ||
        !readLine(fd, reply) || !decode(reply))
    {
        const int saved = errno;
        ::close(fd);
        errno = saved == 0 ? EIO : saved;
        return -1;
    }
    return fd;
}

} // namespace gpiosim
