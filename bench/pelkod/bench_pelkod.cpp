// Round trips and throughput of pelkod against a bare loopback TCP echo of
// the same request and reply sizes, measured in the same run.  Runs in
// the board environment (bench_pelkod.sh) in a network namespace of its
// own; pelkod is the build's binary on its default loopback addresses.

#include "bench_wire.hpp"
#include "results.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace bench_wire;

using Clock = std::chrono::steady_clock;

constexpr int echoPort = 6124;

// Two header words, then three words and the payload for each call. With 4-byte words that is 8
// bytes for no calls, 20 for one and 200 for sixteen, which is where the 20 subtracted for the 4
// MiB request comes from.
Bytes request(uint32_t calls, uint32_t payload = 0)
{
    Bytes r;
    put(r, 0);
    put(r, calls);
    for (uint32_t i = 0; i < calls; ++i)
    {
        put(r, 0); // device
        put(r, 0); // type
        put(r, payload);
        r.resize(r.size() + payload);
    }
    return r;
}

// The floor: reads a request of requestSize bytes, answers replySize.
std::atomic<size_t> echoRequest{0}, echoReply{0};
// Serves one connection until its client closes it, then accepts the next; others wait in the
// listen backlog meanwhile. The request buffer is sized right after accept, so echoRequest must be
// stored before the client connects.
void echoServer(int listener)
{
    while (true)
    {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            return;
        // Without this, Nagle's algorithm could hold back small replies and make the floor look
        // slower than it is.
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Bytes in(echoRequest), out;
        while (true)
        {
            // Fails when the client closes, which is the normal way back to accept.
            if (!readExact(fd, in.data(), in.size()))
                break;
            out.assign(echoReply, 0);
            if (!sendAll(fd, out))
                break;
        }
        close(fd);
    }
}

struct Stats
{
    double median;
    double p99;
};

// One request is outstanding at a time, so each sample is a pure round trip. pelko selects how the
// end of a reply is found: readReply works it out from the stream, while the echo's reply is read
// as exactly replySize bytes. n must be at least 1.
Stats roundTrips(int fd, const Bytes& req, bool pelko, size_t replySize, int n)
{
    std::vector<double> us;
    Bytes reply(replySize);
    for (int i = 0; i < n; ++i)
    {
        const auto t0 = Clock::now();
        sendAll(fd, req);
        if (pelko)
            readReply(fd);
        else
            readExact(fd, reply.data(), reply.size());
        us.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - t0)
                .count());
    }
    // For 2000 trips the median is the element at index 1000 and the p99 the one at 1980.
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

void compare(const char* what, const Bytes& req, int pelkoFd)
{
    // Learn the reply size from one pelkod round trip; the echo takes the
    // sizes at its next connection.
    sendAll(pelkoFd, req);
    const size_t replySize = readReply(pelkoFd);
    // Both sizes have to be in place before connectTo, as the server reads them once it has
    // accepted.
    echoRequest = req.size();
    echoReply = replySize;
    const int echoFd = connectTo(echoPort);
    constexpr int trips = 2000;
    const Stats p = roundTrips(pelkoFd, req, true, replySize, trips);
    const Stats e = roundTrips(echoFd, req, false, replySize, trips);
    close(echoFd);
    std::printf("%-28s pelkod median %7.1f us p99 %7.1f us | echo median "
                "%6.1f us p99 %6.1f us | ratio %.2f\n",
                what, p.median, p.p99, e.median, e.p99, p.median / e.median);
    // The ratio is pelkod's median over the echo's, so 2.00 means twice the floor.
    bench::addResult(bench::format("pelkod round trip, %s", what),
                     bench::format("%.1f us (p99 %.1f)", p.median, p.p99),
                     bench::format("%.1f us (TCP echo)", e.median),
                     bench::format("%.2f", p.median / e.median), trips);
}

// Each client has its own thread and connection, and the time includes starting the threads and
// connecting. With 8 clients of 2000 requests, 2 s would give 8000 per second.
double requestsPerSecond(int port, const Bytes& req, bool pelko,
                         size_t replySize, int clients, int each)
{
    std::vector<std::thread> threads;
    const auto t0 = Clock::now();
    for (int c = 0; c < clients; ++c)
    {
        // Capturing by reference is sound only because every thread is joined before this function
        // returns.
        threads.emplace_back([&] {
            const int fd = connectTo(port);
            Bytes reply(replySize);
            for (int i = 0; i < each; ++i)
            {
                sendAll(fd, req);
                if (pelko)
                    readReply(fd);
                else
                    readExact(fd, reply.data(), reply.size());
            }
            close(fd);
        });
    }
    for (auto& t : threads)
        t.join();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return clients * each / s;
}

} // namespace

int main()
{
    // Line buffering makes each result appear as it is printed, even when stdout is a pipe or a
    // file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!loopbackUp())
    {
        std::fprintf(stderr, "needs root: a network namespace of its own\n");
        return 1;
    }
    const pid_t pelkod = startPelkod();
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(echoPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Listening starts before the server thread does, so an early connection simply waits in the
    // backlog.
    listen(listener, 64);
    // Detached because it sits in accept until the process ends, so a join would not return.
    std::thread(echoServer, listener).detach();

    // This one connection serves the round trips and the 4 MiB requests; the throughput clients
    // open their own beside it.
    const int p = connectTo(pelkoPort);
    compare("one call (device.type)", request(1), p);
    compare("no blocks (empty request)", request(0), p);
    compare("16-call multicall", request(16), p);

    const Bytes one = request(1);
    sendAll(p, one);
    // compare keeps the reply size to itself, so it is learned again here, and stored before any
    // echo client connects.
    const size_t replySize = readReply(p);
    echoRequest = one.size();
    echoReply = replySize;
    constexpr int clients = 8, each = 2000;
    const double pr =
        requestsPerSecond(pelkoPort, one, true, replySize, clients, each);
    const double er =
        requestsPerSecond(echoPort, one, false, replySize, clients, each);
    // Rates are better when higher, so the division is turned round: as with the round trips, a
    // ratio above 1 means pelkod is slower than the echo.
    std::printf("%-28s pelkod %9.0f /s | echo %9.0f /s | ratio %.2f\n",
                "requests, 8 clients", pr, er, er / pr);
    bench::addResult("pelkod requests, 8 clients", bench::format("%.0f /s", pr),
                     bench::format("%.0f /s (TCP echo)", er),
                     bench::format("%.2f", er / pr), clients * each);

    // 4 MiB: one call whose payload fills the request (answered 1002).
    const Bytes big = request(1, 4194304 - 20);
    std::vector<double> ms;
    for (int i = 0; i < 10; ++i)
    {
        const auto t0 = Clock::now();
        sendAll(p, big);
        readReply(p);
        ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - t0)
                .count());
    }
    // Sorting also puts the minimum at the front and the maximum at the back for the result row.
    std::sort(ms.begin(), ms.end());
    // The floor for moving 4 MiB is a plain copy in memory. Both buffers are filled here, so their
    // pages are already mapped when the clock starts.
    Bytes from(4194304, 1), to(4194304);
    const auto t0 = Clock::now();
    for (int i = 0; i < 100; ++i)
    {
        // Changing a source byte each round, and printing one copied byte below, keeps the
        // compiler from dropping the copies. Byte 7 is set to 7 in round 7 and stays so, hence the
        // 7 in brackets in the output.
        from[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
        std::memcpy(to.data(), from.data(), from.size());
    }
    const double copy =
        std::chrono::duration<double, std::milli>(Clock::now() - t0).count() /
        100;
    std::printf("%-28s pelkod median %7.2f ms | memcpy %5.2f ms (%d)\n",
                "4 MiB request", ms[ms.size() / 2], copy, to[7]);
    bench::addResult("pelkod 4 MiB request",
                     bench::format("%.2f ms (min %.2f, max %.2f)",
                                   ms[ms.size() / 2], ms.front(), ms.back()),
                     bench::format("%.2f ms (memcpy)", copy), "",
                     static_cast<int>(ms.size()));
    close(p);
    kill(pelkod, SIGTERM);
    // Reaps the daemon, so it is gone before the benchmark returns.
    waitpid(pelkod, nullptr, 0);
    return 0;
}
