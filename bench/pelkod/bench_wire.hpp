/*
 * Starts pelkod in a network namespace of its own and speaks its length-prefixed protocol over a
 * loopback TCP connection. loopbackUp must come before startPelkod and connectTo, because the
 * child and the sockets belong to whichever namespace is current when they are created. Requests
 * are built with put and sent with sendAll, and readReply then consumes one whole reply, so that
 * the stream stands at the start of the next.
 */
#pragma once

// The wire pieces pelkod's benchmarks share: a network namespace with
// loopback up, TCP connect/send/receive, pelkod's reply layout, and the
// build's pelkod started in the background.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench_wire
{

using Bytes = std::vector<uint8_t>;

constexpr int pelkoPort = 6123;

inline void put(Bytes& b, uint32_t v)
{
    // Most significant byte first, so 0x01020304 is appended as 01 02 03 04. The shift count is
    // signed because the loop ends when it drops to -8.
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(static_cast<uint8_t>(v >> s));
}

inline bool loopbackUp()
{
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    // This socket carries no traffic; the interface ioctls just need a descriptor in the new
    // namespace, where lo starts out down.
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    // The current flags are read first so that setting IFF_UP keeps the others.
    ioctl(s, SIOCGIFFLAGS, &ifr);
    ifr.ifr_flags |= IFF_UP;
    const bool ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return ok;
}

inline int connectTo(int port)
{
    // startPelkod returns before the server listens, so refused connections are retried, 500 times
    // 20 ms apart, for about 10 s. Each try takes a fresh socket, since one whose connect failed
    // can't be reused portably.
    for (int i = 0; i < 500; ++i)
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        {
            const int one = 1;
            // Without this, small requests could wait for earlier data to be acknowledged, and
            // that delay would enter the timings.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::fprintf(stderr, "cannot connect to port %d\n", port);
    std::exit(1);
}

// Loops because recv may return part of the data. False means an error or a closed connection,
// with the buffer possibly partly filled; n of 0 succeeds without a recv.
inline bool readExact(int fd, uint8_t* at, size_t n)
{
    while (n > 0)
    {
        const ssize_t r = recv(fd, at, n, 0);
        if (r <= 0)
            return false;
        at += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

inline bool sendAll(int fd, const Bytes& b)
{
    size_t at = 0;
    while (at < b.size())
    {
        // MSG_NOSIGNAL turns a closed peer into a false return instead of a SIGPIPE that would end
        // the benchmark.
        const ssize_t w = send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        at += static_cast<size_t>(w);
    }
    return true;
}

// One reply of pelkod: the two status streams, the count and the blocks.
inline size_t readReply(int fd)
{
    // Counts the length fields too: two empty streams and one block of 8 bytes give 4 + 4 + 4 + 12
    // = 24.
    size_t total = 0;
    uint8_t four[4];
    Bytes body;
    for (int stream = 0; stream < 2; ++stream)
    {
        readExact(fd, four, 4);
        const uint32_t l = ntohl(*reinterpret_cast<uint32_t*>(four));
        body.resize(l);
        readExact(fd, body.data(), l);
        total += 4 + l;
    }
    readExact(fd, four, 4);
    const uint32_t count = ntohl(*reinterpret_cast<uint32_t*>(four));
    total += 4;
    for (uint32_t i = 0; i < count; ++i)
    {
        readExact(fd, four, 4);
        const uint32_t l = ntohl(*reinterpret_cast<uint32_t*>(four));
        body.resize(l);
        readExact(fd, body.data(), l);
        total += 4 + l;
    }
    return total;
}

// pelkod with -v 0 and a long idle limit, plus extra arguments.
inline pid_t startPelkod(std::vector<std::string> extra = {})
{
    const char* build = std::getenv("UBB_BUILD_DIR");
    const std::string path =
        std::string(build ? build : "build") + "/pelkod/pelkod";
    std::vector<std::string> args = {path, "-v", "0", "--timeout", "100000"};
    args.insert(args.end(), extra.begin(), extra.end());
    // argv points into the strings of args, so args must stay unchanged until posix_spawn returns.
    // The caller owns the returned process and has to stop and reap it.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(),
                    environ) != 0)
    {
        std::perror("posix_spawn");
        std::exit(1);
    }
    return pid;
}

} // namespace bench_wire
