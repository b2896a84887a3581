/*
 * One thread runs the control socket: each round it polls the listener, an eventfd and the
 * clients, ticks the board, sends queued line events and layout notices, serves requests and
 * finally accepts. The caller's mutex guards the board and the event queue, and is not held while
 * sending. The constructor binds the socket and subscribes to line changes before start() can run;
 * stop() wakes the thread through the eventfd and joins it, and only then does the destructor free
 * the clients.
 */
#include "control_server.hpp"

#include "control.hpp"
#include "line_socket.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace ubbsim
{

struct ControlServer::Client
{
    int fd;
    Session session;
    // Bytes received but not yet answered: at most an unfinished line once serve() has gone
    // through them.
    std::string in;
};

ControlServer::ControlServer(Board& board, std::mutex& lock,
                             const std::string& path) :
    board_(board),
    lock_(lock), path_(path)
{
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (listenFd_ < 0 || path.size() >= sizeof addr.sun_path)
    {
        throw std::runtime_error("control socket: " + path);
    }
    // The length check above leaves room for the terminating zero.
    std::strcpy(addr.sun_path, path.c_str());
    ::unlink(path.c_str());
    // Root only: the socket can change any device's state.
    const mode_t old = ::umask(0077);
    // bind() creates the socket file, so the mask must be set by now; it also refuses an existing
    // path, hence the unlink.
    const int rc =
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0 || ::listen(listenFd_, 64) != 0)
    {
        throw std::runtime_error("cannot listen on " + path + ": " +
                                 std::strerror(errno));
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Appends to events_ without locking, so whoever changes a line must hold lock_, as run() and
    // serve() do around tick() and handleRequest().
    board_.lines().onChange([this](const std::string& line, int level) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        events_.push_back(Event{line, level, ts.tv_sec, ts.tv_nsec});
        const uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
    });
}

ControlServer::~ControlServer()
{
    stop();
    for (auto& [fd, client] : clients_)
    {
        ::close(fd);
        delete client;
    }
    ::close(listenFd_);
    ::close(wakeFd_);
    ::unlink(path_.c_str());
}

void ControlServer::start()
{
    thread_ = std::thread([this] { run(); });
}

void ControlServer::stop()
{
    if (thread_.joinable())
    {
        // The eventfd adds up what is written, so this value stands out even when line events are
        // pending: three of them and a stop read as 2^40 + 3.
        const uint64_t stopValue = 1ULL << 40;
        (void)!::write(wakeFd_, &stopValue, sizeof stopValue);
        thread_.join();
    }
}

void ControlServer::accept()
{
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0)
    {
        // Session ids count up while descriptor numbers get reused, so lines are held under the
        // id.
        clients_[fd] = new Client{fd, Session{nextId_++, {}}, {}};
    }
}

// Reads what the client sent and answers each complete line; false when
// the client is gone.
bool ControlServer::serve(Client& client)
{
    char buf[4096];
    const ssize_t n = ::recv(client.fd, buf, sizeof buf, 0);
    if (n <= 0)
    {
        // Zero means the peer closed; an interrupted call keeps the client.
        return n < 0 && errno == EINTR;
    }
    client.in.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = client.in.find('\n')) != std::string::npos)
    {
        const std::string request = client.in.substr(0, nl);
        client.in.erase(0, nl + 1);
        std::string reply;
        {
            std::lock_guard guard(lock_);
            reply = handleRequest(board_, client.session, request);
        }
        // Before the answer, so nobody acts on a stale list afterwards.
        announceLayoutChange();
        if (!socket::sendAll(client.fd, reply + "\n"))
        {
            return false;
        }
    }
    // An unfinished line that reaches 64 KiB costs the client its connection.
    return client.in.size() < 65536;
}

void ControlServer::announceLayoutChange()
{
    unsigned generation = 0;
    {
        std::lock_guard guard(lock_);
        generation = board_.lines().layoutGeneration();
    }
    // Several changes since the last call give one "layout" line.
    if (generation == layoutGeneration_)
    {
        return;
    }
    layoutGeneration_ = generation;
    for (auto& [fd, client] : clients_)
    {
        if (client->session.watchLayout)
        {
            socket::sendAll(fd, "layout\n");
        }
    }
}

void ControlServer::deliverEvents()
{
    std::vector<Event> events;
    {
        std::lock_guard guard(lock_);
        events.swap(events_);
    }
    for (const auto& e : events)
    {
        const std::string text =
            std::string("event ") + (e.level ? "rising " : "falling ") +
            std::to_string(e.sec) + " " + std::to_string(e.nsec) + "\n";
        for (auto& [fd, client] : clients_)
        {
            const Session& s = client->session;
            if (s.watchLine == e.line &&
                (e.level ? s.watchRising : s.watchFalling))
            {
                socket::sendAll(fd, text);
            }
        }
    }
}

void ControlServer::run()
{
    while (true)
    {
        // Slots 0 and 1 are fixed; clients start at 2.
        std::vector<pollfd> fds{{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        bool watching = false;
        for (auto& [fd, client] : clients_)
        {
            fds.push_back({fd, POLLIN, 0});
            watching = watching || !client->session.watchLine.empty();
        }
        // With watchers, time alone can move a line (a configuration
        // delay): look at the board's timers often.
        const int rc = ::poll(fds.data(), fds.size(), watching ? 5 : 100);
        if (rc < 0 && errno != EINTR)
        {
            return;
        }
        {
            std::lock_guard guard(lock_);
            board_.tick();
        }
        if (fds[1].revents & POLLIN)
        {
            uint64_t value = 0;
            (void)!::read(wakeFd_, &value, sizeof value);
            if (value >= (1ULL << 40))
            {
                return;
            }
        }
        // Events raised by a request go out in the next round, after its reply.
        deliverEvents();
        announceLayoutChange();
        for (size_t i = 2; i < fds.size(); ++i)
        {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
            {
                continue;
            }
            // The lookup cannot fail: this loop removes only the client it is serving.
            Client* client = clients_.at(fds[i].fd);
            if (!serve(*client))
            {
                {
                    std::lock_guard guard(lock_);
                    board_.lines().releaseAll(client->session.id);
                }
                ::close(client->fd);
                clients_.erase(client->fd);
                delete client;
            }
        }
        if (fds[0].revents & POLLIN)
        {
            accept();
        }
    }
}

} // namespace ubbsim
