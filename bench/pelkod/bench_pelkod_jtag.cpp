// JTAG shift throughput through pelkod to the simulated JTAG controller,
// in bits per second, for 32-bit and 64 KiB DR shifts.  Measured in the
// same run against the same request sequence issued directly on
// /dev/jtag0 (the simulator's own cost), the same shifts on the
// header-only chain csJtag1 (the protocol's cost alone), and the 5 MHz TCK
// of the real chain.  Runs in the board environment
// (bench_pelkod_jtag.sh) in a network namespace of its own.

#include "bench_wire.hpp"
#include "results.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>

namespace
{

using namespace bench_wire;
using Clock = std::chrono::steady_clock;

constexpr uint32_t cpuJtag = 4;
constexpr uint32_t csJtag1Jtag = 7;
constexpr uint32_t shiftDr = 9;

Bytes call(uint32_t lockId, uint32_t instance, uint32_t method,
           const Bytes& payload)
{
    Bytes r;
    put(r, lockId);
    put(r, 1);
    put(r, instance);
    put(r, method);
    put(r, static_cast<uint32_t>(payload.size()));
    r.insert(r.end(), payload.begin(), payload.end());
    return r;
}

void putString(Bytes& b, const std::string& s)
{
    put(b, static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}

uint32_t getU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// The whole reply, for a look at the first block's result and data.
Bytes receiveReply(int fd)
{
    Bytes all;
    uint8_t four[4];
    auto chunk = [&] {
        readExact(fd, four, 4);
        all.insert(all.end(), four, four + 4);
        const uint32_t l = getU32(four);
        const size_t at = all.size();
        all.resize(at + l);
        readExact(fd, all.data() + at, l);
    };
    chunk();
    chunk();
    readExact(fd, four, 4);
    all.insert(all.end(), four, four + 4);
    for (uint32_t i = getU32(four); i > 0; --i)
    {
        chunk();
    }
    return all;
}

uint32_t lock(int fd)
{
    Bytes p;
    putString(p, "bench");
    putString(p, "bench");
    sendAll(fd, call(0, 0, 10, p));
    const Bytes r = receiveReply(fd);
    // status L 0, error L 0, count, block length, result, lock ID
    return getU32(r.data() + r.size() - 4);
}

double shiftsPerSecond(int fd, uint32_t lockId, uint32_t instance,
                       uint32_t bits, int n)
{
    Bytes p;
    put(p, bits);
    put(p, (bits + 7) / 8);
    p.resize(p.size() + (bits + 7) / 8, 0x5A);
    const Bytes req = call(lockId, instance, shiftDr, p);
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i)
    {
        sendAll(fd, req);
        const Bytes r = receiveReply(fd);
        if (getU32(r.data() + 16) != 0)
        {
            std::fprintf(stderr, "shift failed: %u\n", getU32(r.data() + 16));
            std::exit(1);
        }
    }
    return n / std::chrono::duration<double>(Clock::now() - t0).count();
}

// What pelkod's JTAG back end sends for one shift ending in Run-Test/Idle.
double directShiftsPerSecond(uint32_t bits, int n)
{
    const int fd = open("/dev/jtag0", O_RDWR | O_CLOEXEC);
    if (fd < 0)
    {
        std::perror("/dev/jtag0");
        std::exit(1);
    }
    std::vector<uint8_t> data((bits + 7) / 8, 0x5A);
    struct
    {
        uint8_t type, direction, from, end;
        uint32_t reserved, length;
        uint64_t tdio;
    } xfer{1, 3, 16, 1, 0, bits, reinterpret_cast<uintptr_t>(data.data())};
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i)
    {
        uint32_t state = 0;
        ioctl(fd, 0xC004B204, &state);
        if (state == 1)
        {
            ioctl(fd, 0x4004B207, 5UL);
        }
        if (ioctl(fd, 0xC018B203, &xfer) != 0)
        {
            std::perror("JTAG transfer");
            std::exit(1);
        }
        ioctl(fd, 0x4004B207, 5UL);
    }
    const double rate =
        n / std::chrono::duration<double>(Clock::now() - t0).count();
    close(fd);
    return rate;
}

void report(const char* what, uint32_t bits, int n, double pelkod,
            double direct, double protocol)
{
    const double b = bits;
    std::printf("%-14s pelkod %10.3f Mbit/s | direct ioctl %10.3f Mbit/s | "
                "csJtag1 %10.3f Mbit/s | 5 MHz TCK 5.000 Mbit/s\n",
                what, pelkod * b / 1e6, direct * b / 1e6, protocol * b / 1e6);
    std::printf("%-14s pelkod/direct %.2f | pelkod/csJtag1 %.2f | pelkod/TCK "
                "%.2f\n",
                "", pelkod / direct, pelkod / protocol, pelkod * b / 5e6);
    bench::addResult(
        bench::format("JTAG %s shifts via pelkod", what),
        bench::format("%.3f Mbit/s", pelkod * b / 1e6),
        bench::format("%.3f Mbit/s (direct ioctl)", direct * b / 1e6),
        bench::format("%.2f", pelkod / direct), n);
}

} // namespace

int main()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!loopbackUp())
    {
        std::fprintf(stderr, "needs root: a network namespace of its own\n");
        return 1;
    }
    const pid_t pelkod = startPelkod();
    const int fd = connectTo(pelkoPort);
    const uint32_t lockId = lock(fd);
    struct Size
    {
        const char* name;
        uint32_t bits;
        int n;
    };
    for (const Size& s :
         {Size{"32-bit DR", 32, 2000}, Size{"64 KiB DR", 64 * 1024 * 8, 100}})
    {
        const double viaPelkod =
            shiftsPerSecond(fd, lockId, cpuJtag, s.bits, s.n);
        const double direct = directShiftsPerSecond(s.bits, s.n);
        const double protocol =
            shiftsPerSecond(fd, lockId, csJtag1Jtag, s.bits, s.n);
        report(s.name, s.bits, s.n, viaPelkod, direct, protocol);
    }
    close(fd);
    kill(pelkod, SIGTERM);
    waitpid(pelkod, nullptr, 0);
    return 0;
}
