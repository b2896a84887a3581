/*
 * Runs the TCP server on one thread: runServer() binds the listen addresses, then alternates
 * between waiting for a readable client and one processRequest() call for it. socketHandler owns
 * the listening sockets and the connections; it accepts, expires and evicts clients inside
 * getReadyConnection(), between two requests. The reference that method returns stays good until
 * its connection is closed. Outside closeAll(), closing a connection also lifts a pause in
 * accepting, and the HAL is notified when the last one goes.
 */
#include "server.hpp"

#include "classes/system_classes.hpp"
#include "debug_log.hpp"
#include "lock.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace pelko
{

// Read anew at each idle check. The very first wait uses the handler's own starting value instead,
// because no check has run by then.
int connectionIdleTimeout = 1801;

namespace
{

// Rounds down, so 1800.9 s count as 1800 and a connection does not reach a timeout of 1801 early.
long long idleSeconds(common::time::Clock::time_point now,
                      common::time::Clock::time_point since)
{
    return std::chrono::floor<std::chrono::seconds>(now - since).count();
}

// Turns a wait into a poll() timeout. The conversion cuts fractions off, so one millisecond is
// added: waking just before the deadline would find nothing expired.
int realMilliseconds(int seconds)
{
    const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(
        common::time::toReal(std::chrono::seconds(seconds)));
    // A negative timeout would make poll() wait forever, hence the floor of 0. The cap of 1 << 30
    // ms, about 12 days, keeps the value within an int; a wait cut short by it only leads to one
    // more idle check.
    const long long ms = std::max<long long>(0, real.count() + 1);
    return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

} // namespace

// Takes over the bound sockets and closes them in closeAll(). peers is kept by reference and must
// outlive the handler. A maximum of 0 is raised to 1, so that one client can still be served.
socketHandler::socketHandler(std::vector<int> listenFds, peerCheck& peers,
                             size_t maxConnections) :
    listenFds_(std::move(listenFds)),
    peers_(peers), maxConnections_(std::max<size_t>(1, maxConnections))
{
    for (int fd : listenFds_)
    {
        // A failure does not end the loop; the caller has to ask listening() before it waits for
        // clients.
        if (listen(fd, 25) != 0)
        {
            std::perror("listen()");
            listening_ = false;
        }
        // A client that gave up between the wait and the accept must not
        // block the only thread.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
}

socketHandler::~socketHandler()
{
    closeAll();
}

// Clearing both lists makes a second call do nothing, which matters because runServer() calls this
// and the destructor calls it again. Without that, the second call could close descriptor numbers
// that have been reused since. The HAL is not notified here.
void socketHandler::closeAll()
{
    for (auto& c : connections_)
    {
        close(c.socket);
    }
    connections_.clear();
    for (int fd : listenFds_)
    {
        close(fd);
    }
    listenFds_.clear();
}

void socketHandler::seedRandom()
{
    // Lock IDs come from the kernel's random source; nothing to seed.
    randomSeeded_ = true;
}

// Called when the idle check has closed the last connection. It makes the same two HAL calls, in
// the same order, as closeConnection() does for a last connection.
void socketHandler::lastConnectionGone()
{
    if (hal::ISystem* system = deviceLock::instance().notifier())
    {
        system->lockEvent(2);
    }
    debugLog(3, "Last active connection has timed out.  We'll notify the HAL "
                "that the lock has timed out");
    if (hal::ISystem* system = deviceLock::instance().notifier())
    {
        system->lockStateSet(0);
    }
}

// Destroys the object behind the reference, so the caller must not touch it afterwards. The
// descriptor is copied first because the log line needs it after the removal.
void socketHandler::closeConnection(pelkoConnection& connection)
{
    const int fd = connection.socket;
    close(fd);
    // Compares addresses, not contents: list elements do not move, so exactly this connection
    // matches.
    connections_.remove_if(
        [&](const pelkoConnection& c) { return &c == &connection; });
    debugLog(5, "Connection %d closed", fd);
    // A descriptor is free again, so the listening sockets may return to the wait.
    acceptPaused_ = false;
    if (connections_.empty())
    {
        if (hal::ISystem* system = deviceLock::instance().notifier())
        {
            system->lockEvent(2);
            system->lockStateSet(0);
        }
    }
}

// Closes the connections that reached the timeout and, on the way, works out how long the next
// wait may last. With a timeout of 1801 and connections idle for 1790 and 300 s, waitSeconds_
// becomes 11. References to expired connections are invalid after the call.
void socketHandler::expireIdleConnections(common::time::Clock::time_point now)
{
    waitSeconds_ = connectionIdleTimeout;
    // Without this return, a server with no clients would notify the HAL again at every check.
    if (connections_.empty())
    {
        return;
    }
    for (auto it = connections_.begin(); it != connections_.end();)
    {
        const long long idle = idleSeconds(now, it->lastActivity);
        if (idle < connectionIdleTimeout)
        {
            // At least 1 here, since idle is below the timeout, so the next poll() cannot turn
            // into a busy loop.
            waitSeconds_ = std::min<int>(
                waitSeconds_, static_cast<int>(connectionIdleTimeout - idle));
            ++it;
            continue;
        }
        debugLog(5, "Connection %d timed out; closing", it->socket);
        close(it->socket);
        it = connections_.erase(it);
        acceptPaused_ = false;
    }
    if (connections_.empty())
    {
        lastConnectionGone();
    }
}

// Evicts one connection, going by lastHeard where the idle check goes by lastActivity. A client
// that never completed a request and was silent for 2 s goes before one that did and was silent
// for 900 s. Lock holders and keep are passed over.
bool socketHandler::makeRoom(common::time::Clock::time_point now,
                             const char* why, const pelkoConnection* keep)
{
    const auto& lock = deviceLock::instance();
    // A connection that never completed a request goes before a working
    // client, however long that one has been silent between its requests.
    const auto before = [](const pelkoConnection& a, const pelkoConnection& b) {
        if (a.requestCompleted != b.requestCompleted)
        {
            return !a.requestCompleted;
        }
        return a.lastHeard < b.lastHeard;
    };
    pelkoConnection* quiet = nullptr;
    for (auto& c : connections_)
    {
        if (&c != keep && !lock.heldBy(c.lockId) &&
            (quiet == nullptr || before(c, *quiet)))
        {
            quiet = &c;
        }
    }
    if (quiet == nullptr)
    {
        return false;
    }
    // Both values are copied because closeConnection() destroys *quiet.
    const int fd = quiet->socket;
    const long long idle = idleSeconds(now, quiet->lastHeard);
    // Closed first: without a free descriptor the log cannot be written.
    closeConnection(*quiet);
    roomMade_ = true;
    debugLog(1,
             "Connection %d closed after %lld s without a request to make "
             "room for a new client (%s)",
             fd, idle, why);
    return true;
}

// Accepts one client per readable listener. Others still queued keep the listener readable, so the
// next wait reports them again. The indexes refer to listenFds_, whose order getReadyConnection()
// keeps when it fills the poll list.
void socketHandler::acceptClients(const std::vector<size_t>& readableListeners,
                                  common::time::Clock::time_point now)
{
    for (size_t i : readableListeners)
    {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const auto acceptOne = [&] {
            // accept4() overwrites the length, so a second attempt needs it reset.
            length = sizeof peer;
            return accept4(listenFds_[i], reinterpret_cast<sockaddr*>(&peer),
                           &length, SOCK_CLOEXEC);
        };
        int fd = acceptOne();
        // Out of descriptors: the quietest connection gives its own.
        if (fd < 0 && (errno == EMFILE || errno == ENFILE) &&
            makeRoom(now, "no descriptor left"))
        {
            fd = acceptOne();
        }
        if (fd < 0)
        {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
                errno == ENOMEM)
            {
                debugLog(1,
                         "accept(): %s; not accepting until a connection "
                         "closes",
                         std::strerror(errno));
                // The waiting client keeps its listener readable; without the pause, poll() would
                // return at once, over and over.
                acceptPaused_ = true;
            }
            continue;
        }
        // Comes before the connection is listed, so a refused peer does not count towards
        // max_connections.
        if (const peerCheck::verdict v = peers_.check(fd); !v.admit)
        {
            close(fd);
            debugLog(1, "Refused connection fd %d, %s", fd, v.reason.c_str());
            continue;
        }
        pelkoConnection c;
        c.socket = fd;
        c.lastActivity = now;
        c.lastHeard = now;
        std::memcpy(c.peer, &peer, std::min<size_t>(length, sizeof c.peer));
        connections_.push_back(c);
        debugLog(5, "New connection fd %d", fd);
        // The new client is already in the list: with a maximum of 128, the 129th triggers this.
        // It is passed as keep, or it could be chosen for eviction itself.
        if (connections_.size() > maxConnections_ &&
            !makeRoom(now, "max_connections reached", &connections_.back()))
        {
            debugLog(1,
                     "Connection %d closed: max_connections reached and "
                     "every other connection holds the lock",
                     fd);
            closeConnection(connections_.back());
        }
    }
}

// Blocks until a connection has something to read and returns that one. Accepting and expiring
// happen inside the loop, so the list can change between two calls.
pelkoConnection& socketHandler::getReadyConnection()
{
    while (true)
    {
        std::vector<pollfd> fds;
        const bool withListeners = !acceptPaused_;
        if (withListeners)
        {
            for (int fd : listenFds_)
            {
                fds.push_back({fd, POLLIN, 0});
            }
        }
        // Entries before this index are listeners, the rest connections. While accepting is paused
        // it is 0.
        const size_t first = fds.size();
        for (const auto& c : connections_)
        {
            fds.push_back({c.socket, POLLIN, 0});
        }
        const int rc =
            poll(fds.data(), fds.size(), realMilliseconds(waitSeconds_));
        if (rc < 0)
        {
            if (errno != EINTR)
            {
                debugLog(1, "Waiting for connections failed: %s",
                         std::strerror(errno));
                // Keeps a poll() that fails repeatedly from spinning; an interrupted one is
                // retried at once.
                common::time::sleepFor(std::chrono::milliseconds(100));
            }
            continue;
        }
        const auto now = common::time::steadyNow();
        if (rc == 0)
        {
            expireIdleConnections(now);
            continue;
        }
        debugLog(5, "select() returned %d; %zu active connection(s)", rc,
                 connections_.size());
        std::vector<size_t> readableListeners;
        for (size_t i = 0; i < first; ++i)
        {
            // Any event counts, not just POLLIN, because poll() also reports errors and hang-ups
            // that were not asked for.
            if (fds[i].revents != 0)
            {
                readableListeners.push_back(i);
            }
        }
        if (!readableListeners.empty())
        {
            acceptClients(readableListeners, now);
            // The next wait ends when the earliest connection, the new
            // ones too, runs out of idle time.
            expireIdleConnections(now);
            // A descriptor that a closed connection gave up may be a new
            // client's already: what the wait said of it is stale.
            if (!acceptPaused_ || roomMade_)
            {
                // roomMade_ covers the case where an eviction lifted the pause and the second
                // accept failed and set it again. Starting over loses nothing, as poll() reports
                // unread data again.
                roomMade_ = false;
                continue;
            }
        }
        if (!randomSeeded_)
        {
            seedRandom();
        }
        // The readable ones, noted before the idle check closes any.
        std::vector<int> readable;
        for (size_t i = first; i < fds.size(); ++i)
        {
            if (fds[i].revents != 0)
            {
                readable.push_back(fds[i].fd);
            }
        }
        expireIdleConnections(now);
        for (auto it = connections_.begin(); it != connections_.end(); ++it)
        {
            // Matching by number works because nothing is accepted between the poll() result and
            // this point; expired connections have simply left the list.
            if (std::find(readable.begin(), readable.end(), it->socket) !=
                readable.end())
            {
                // Moving the served connection to the end shares the turns. With A, B, C listed
                // and A and C readable, A is served and the order becomes B, C, A, so C comes
                // before A next time. The splice moves no object, so references stay valid.
                connections_.splice(connections_.end(), connections_, it);
                return connections_.back();
            }
        }
    }
}

namespace
{

// One listening socket per address that the machine can bind.
std::vector<int> bindAll(int port, const std::vector<std::string>& addresses)
{
    // The caller owns the returned sockets. An address that fails is logged and skipped, so the
    // result may be empty.
    std::vector<int> fds;
    const std::string service = std::to_string(port);
    for (const std::string& address : addresses)
    {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        // Numeric only: no name lookup can delay the start.
        hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo* found = nullptr;
        if (const int rc =
                getaddrinfo(address.c_str(), service.c_str(), &hints, &found);
            rc != 0)
        {
            std::fprintf(stderr, "getaddrinfo(): %s\n", gai_strerror(rc));
            debugLog(1, "Skipping listen address %s: %s", address.c_str(),
                     gai_strerror(rc));
            continue;
        }
        const int fd =
            socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC,
                   found->ai_protocol);
        if (fd < 0)
        {
            debugLog(1, "Skipping listen address %s: %s", address.c_str(),
                     std::strerror(errno));
            freeaddrinfo(found);
            continue;
        }
        debugLog(3, "Opened socket");
        const int one = 1;
        // Lets a restarted server bind the port while old connections still linger in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (found->ai_family == AF_INET6)
        {
            // "::" alone keeps the dual-stack wildcard; a named IPv6
            // address leaves IPv4 to its own socket.
            const int v6only = address == "::" ? 0 : 1;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
        }
        if (bind(fd, found->ai_addr, found->ai_addrlen) != 0)
        {
            std::fprintf(stderr, "bind(): %s: %s\n", address.c_str(),
                         std::strerror(errno));
            debugLog(1, "Skipping listen address %s: %s", address.c_str(),
                     std::strerror(errno));
            close(fd);
            freeaddrinfo(found);
            continue;
        }
        debugLog(3, "Bound socket to port %d", port);
        freeaddrinfo(found);
        fds.push_back(fd);
    }
    return fds;
}

} // namespace

int runServer(int port, int level, const Settings& settings)
{
    if (port >= 65536)
    {
        debugLog(1, "Invalid port number.");
        return 255;
    }
    if (level > 5)
    {
        debugLog(1, "Invalid debug level (%d).", level);
        return 255;
    }
    verbosity = level;
    // One buffer serves all connections, because requests are processed one after the other.
    std::unique_ptr<uint8_t[]> receiveBuffer(new (std::nothrow)
                                                 uint8_t[maxRequestSize]);
    if (!receiveBuffer)
    {
        debugLog(1, "Unable to allocate receive buffer (%d bytes).",
                 static_cast<int>(maxRequestSize));
        return 255;
    }
    std::vector<int> fds = bindAll(port, settings.listen);
    if (fds.empty())
    {
        std::fprintf(stderr, "bind(): no listen address could be bound\n");
        return 255;
    }
    requestReceiveLimit = settings.requestTimeout;
    // Declared before the handler, which refers to it, and so destroyed after it.
    peerCheck peers(settings.allowUsers, settings.allowGroups);
    socketHandler handler(std::move(fds), peers,
                          static_cast<size_t>(settings.maxConnections));
    if (!handler.listening())
    {
        return 255;
    }
    debugLog(3, "Now listening for connections");
    while (true)
    {
        pelkoConnection& c = handler.getReadyConnection();
        debugLog(5, "Got data on descriptor %d", c.socket);
        const int result = c.processRequest(receiveBuffer.get());
        debugLog(5, "Finished processing on descriptor %d", c.socket);
        // 1 ends this connection and 2 the whole server; after any other result the connection
        // stays in the list.
        if (result == 1)
        {
            handler.closeConnection(c);
        }
        else if (result == 2)
        {
            debugLog(3, "PELKO server is going down...");
            // Closed on its own rather than by closeAll(), so the HAL is notified if this was the
            // last client.
            handler.closeConnection(c);
            break;
        }
    }
    handler.closeAll();
    return 0;
}

} // namespace pelko
