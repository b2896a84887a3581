#include "link.hpp"

#include "line_socket.hpp"

#include <poll.h>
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
ubbsim::socket::LineReader linkReader;
// The board's chips and lines, as "line list" gave them on this connection:
// fixed by the board description, so asked once per connection.
std::optional<std::string> lineList;
// A second connection on which the board says "layout" when the list
// changes (a line goes absent or comes back); -1 when not open.
int layoutFd = -1;

void dropLink()
{
    if (linkFd >= 0)
    {
        ::close(linkFd);
    }
    linkFd = -1;
    linkReader.forget();
    lineList.reset();
    if (layoutFd >= 0)
    {
        ::close(layoutFd);
    }
    layoutFd = -1;
}

// A forked child must not share the parent's stream.
void forgetInChild()
{
    linkFd = -1;
    linkReader.forget();
    lineList.reset();
    layoutFd = -1;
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

namespace
{

// One request and its reply on the shared connection; linkLock held.
std::optional<std::string> askLocked(const std::string& request)
{
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        if (linkFd < 0 && (linkFd = connectBoard()) < 0)
        {
            return std::nullopt;
        }
        std::string reply;
        if (ubbsim::socket::sendAll(linkFd, request + "\n") &&
            linkReader.readLine(linkFd, reply))
        {
            return decode(reply);
        }
        dropLink();
    }
    errno = EIO;
    return std::nullopt;
}

} // namespace

std::optional<std::string> ask(const std::string& request)
{
    std::lock_guard guard(linkLock);
    return askLocked(request);
}

namespace
{

// Whether the cached list may still be used: the layout connection is open
// and has said nothing since.  Drains what it said.
bool layoutUnchanged()
{
    if (layoutFd < 0)
    {
        return false;
    }
    pollfd p{layoutFd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0)
    {
        return true;
    }
    char block[256];
    const ssize_t n = ::recv(layoutFd, block, sizeof block, MSG_DONTWAIT);
    if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR)))
    {
        ::close(layoutFd); // the board went away: watch again
        layoutFd = -1;
    }
    return false;
}

void watchLayout()
{
    if (layoutFd >= 0)
    {
        return;
    }
    const int fd = connectBoard();
    std::string reply;
    if (fd >= 0 && ubbsim::socket::sendAll(fd, "line watch-layout\n") &&
        ubbsim::socket::readLine(fd, reply) && reply == "ok")
    {
        layoutFd = fd;
    }
    else if (fd >= 0)
    {
        ::close(fd);
    }
}

} // namespace

std::optional<std::string> layout()
{
    std::lock_guard guard(linkLock);
    if (!lineList || !layoutUnchanged())
    {
        // Watch first: a change after this is heard of.
        watchLayout();
        lineList = askLocked("line list");
    }
    return lineList;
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
