/*
 * Accepts sideband connections on a Unix socket, takes one request line from each and answers it
 * from the board's GPU models. One thread accepts, reads the line and computes the answer under
 * the board lock. An answer without delay is sent right there; a delayed one goes to a Worker
 * thread that waits, sends and closes. Finished workers are joined by reap, which the accept
 * thread calls as it goes and stop calls once that thread has ended.
 */
#include "sideband_server.hpp"

#include "../sideband/wire.hpp"
#include "models/gpu.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace ubbsim
{

namespace
{

constexpr int errAbsent = 2;
constexpr int errArgument = 4;

// The result code comes first, then the outputs, separated by blanks: rc 0 with outputs 5 and 7
// gives "0 5 7".
std::string reply(int rc, const std::vector<std::string>& outs = {})
{
    std::string line = std::to_string(rc);
    for (const std::string& out : outs)
    {
        line += " " + out;
    }
    return line;
}

} // namespace

std::string answerSideband(Board& board, const std::string& line,
                           std::chrono::nanoseconds& delay)
{
    // Cleared first, so the early error replies go out without a wait.
    delay = std::chrono::nanoseconds(0);
    const auto request = sideband::parseRequest(line);
    if (!request)
    {
        return reply(errArgument);
    }
    // An index past the board's OAMs and an OAM without a Gpu model both end as errAbsent. A
    // modelled GPU that is not present is a separate case: absentCall answers for it and may set a
    // delay.
    auto* gpu = request->oam < board.oamCount()
                    ? board.find<Gpu>("gpu" + std::to_string(request->oam))
                    : nullptr;
    if (gpu == nullptr)
    {
        return reply(errAbsent);
    }
    board.tick();
    const SidebandAnswer answer = board.oamPresent(request->oam)
                                      ? gpu->call(*request)
                                      : gpu->absentCall(*request);
    delay = answer.delay;
    return reply(answer.rc, answer.outs);
}

SidebandServer::SidebandServer(Board& board, std::mutex& lock,
                               std::string path) :
    board_(board), lock_(lock), path_(std::move(path))
{}

SidebandServer::~SidebandServer()
{
    stop();
}

void SidebandServer::start()
{
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating zero, so a path as long as the array is already too
    // long.
    if (listenFd_ < 0 || path_.size() >= sizeof addr.sun_path)
    {
        throw std::runtime_error("sideband socket: " + path_);
    }
    // The length check above makes this copy fit. The unlink that follows removes a socket file
    // left by an earlier run, on which bind would fail.
    std::strcpy(addr.sun_path, path_.c_str());
    ::unlink(path_.c_str());
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) !=
            0 ||
        ::listen(listenFd_, 64) != 0)
    {
        throw std::runtime_error("cannot listen on " + path_ + ": " +
                                 std::strerror(errno));
    }
    thread_ = std::thread([this] { run(); });
}

void SidebandServer::stop()
{
    if (!thread_.joinable())
    {
        return;
    }
    // Set before the shutdown, which wakes the accept thread's poll, so that the loop condition
    // then ends the loop.
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    // The accept thread polls and accepts on listenFd_ until it ends, so the descriptor is closed
    // after the join.
    thread_.join();
    ::close(listenFd_);
    listenFd_ = -1;
    // With the accept thread gone no worker can be added, so this empties the list.
    reap(true);
    ::unlink(path_.c_str());
}

void SidebandServer::run()
{
    while (!stopping_)
    {
        pollfd p{listenFd_, POLLIN, 0};
        // The timeout lets an idle server still join its finished workers, about twice a second.
        if (::poll(&p, 1, 500) <= 0)
        {
            reap(false);
            continue;
        }
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
        {
            continue;
        }
        // Answers without a delay go out from here; only a delayed answer
        // gets a thread of its own, so it holds up no other caller.
        std::string line;
        std::string answer;
        std::chrono::nanoseconds delay{0};
        // The line is read before the board lock is taken, so a slow client does not hold up the
        // board.
        if (readRequest(fd, line))
        {
            std::lock_guard guard(lock_);
            answer = answerSideband(board_, line, delay) + "\n";
        }
        // An empty answer means no complete line arrived; the connection is then closed without a
        // reply.
        if (answer.empty() || delay.count() <= 0)
        {
            if (!answer.empty())
            {
                ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
            ::close(fd);
            continue;
        }
        reap(false);
        auto worker = std::make_unique<Worker>();
        worker->fd = fd;
        // The reference outlives the move below, because the list owns the Worker through a
        // pointer and reap erases it after joining its thread.
        Worker& w = *worker;
        std::lock_guard guard(workersLock_);
        workers_.push_back(std::move(worker));
        w.thread = std::thread([&w, answer, delay] { sendLater(w, answer, delay); });
    }
}

bool SidebandServer::readRequest(int fd, std::string& line)
{
    // The library sends its line at once; a client that does not is
    // dropped after a moment rather than holding up the others.  A caller
    // sends one line a connection, so whatever arrives is read in one go:
    // a poll and a read per byte cost about as much as answering the call.
    constexpr int patienceMs = 1000;
    char buffer[sideband::maxLine + 2];
    while (line.size() <= sideband::maxLine)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, patienceMs) <= 0)
        {
            return false;
        }
        // Leaves space for a line of maxLine characters plus its line feed. Once maxLine + 1 bytes
        // have come without a line feed, the loop ends and the request is refused.
        const size_t room = sideband::maxLine + 1 - line.size();
        const ssize_t n = ::read(fd, buffer, room);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            return false;
        }
        const std::string_view got(buffer, static_cast<size_t>(n));
        const size_t end = got.find('\n');
        if (end != std::string_view::npos)
        {
            // Anything after the line feed is dropped.
            line.append(got.substr(0, end));
            return true;
        }
        line.append(got);
    }
    return false;
}

// Runs on the worker's own thread. The wait is rounded up to whole milliseconds: 1,500,000 ns
// gives 1 + 1 = 2 ms.
void SidebandServer::sendLater(Worker& worker, const std::string& answer,
                               std::chrono::nanoseconds delay)
{
    // The delay is the link's, in real time; the poll ends early when the
    // board stops (the socket is shut down).
    pollfd p{worker.fd, POLLRDHUP, 0};
    ::poll(&p, 1, static_cast<int>(delay.count() / 1000000 + 1));
    ::send(worker.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(worker.fd);
    // Set as the last step, so that reap(false) joins a thread that is about to return and does
    // not wait out a delay.
    worker.done = true;
}

// Joins and removes workers: the finished ones, or with all set every one. In that case the
// sockets of unfinished workers are shut down first, which cuts their wait short so the join
// returns soon.
void SidebandServer::reap(bool all)
{
    std::lock_guard guard(workersLock_);
    for (auto it = workers_.begin(); it != workers_.end();)
    {
        if (all || (*it)->done)
        {
            if (all && !(*it)->done)
            {
                ::shutdown((*it)->fd, SHUT_RDWR);
            }
            (*it)->thread.join();
            it = workers_.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

} // namespace ubbsim
