// Round trips of MctpSendRecv through D-Bus, busdock, ubbsim's FUSE files
// and the eROT model, against the time the same bytes take on an SMBus at
// 400 kHz and 1 MHz (9 bit times per byte: the physical floor).  Needs
// busdock serving bus 15 (bench_busdock_e2e.sh runs it so).

#include "results.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace
{

constexpr size_t packetOverhead = 9; // address .. flags, PEC
constexpr size_t packetPayload = 64;

// Bytes on the wire for one message of n bytes.
size_t wireBytes(size_t n)
{
    return n + packetOverhead * ((n + packetPayload - 1) / packetPayload);
}

double floorMs(size_t request, size_t reply, double hz)
{
    return 1e3 * 9.0 *
           static_cast<double>(wireBytes(request) + wireBytes(reply)) / hz;
}

void measure(sdbus::IProxy& proxy, const char* name,
             const std::vector<uint8_t>& request, int rounds)
{
    std::vector<double> ms;
    size_t reply = 0;
    for (int i = 0; i < rounds; ++i)
    {
        std::vector<uint8_t> out;
        const auto t0 = std::chrono::steady_clock::now();
        proxy.callMethod("MctpSendRecv")
            .onInterface("xyz.openbmc_project.MCTP.Endpoint")
            .withArguments(uint8_t{0x64}, uint8_t{0x94}, uint16_t{6000},
                           request)
            .storeResultsTo(out);
        ms.push_back(std::chrono::duration<double, std::milli>(
                         std::chrono::steady_clock::now() - t0)
                         .count());
        reply = out.size();
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    const double f400 = floorMs(request.size(), reply, 400e3);
    const double f1m = floorMs(request.size(), reply, 1e6);
    std::printf("%-22s req %4zu B reply %4zu B  median %8.3f ms  "
                "(min %.3f)  floor 400kHz %7.3f ms (x%.2f)  1MHz %7.3f ms "
                "(x%.2f)\n",
                name, request.size(), reply, median, ms.front(), f400,
                median / f400, f1m, median / f1m);
    bench::addResult(bench::format("busdock %s (%zu B reply)", name, reply),
                     bench::format("%.3f ms (min %.3f, max %.3f)", median,
                                   ms.front(), ms.back()),
                     bench::format("%.3f ms at 1 MHz", f1m),
                     bench::format("%.2f (min %.2f, max %.2f)", median / f1m,
                                   ms.front() / f1m, ms.back() / f1m),
                     rounds);
}

} // namespace

int main()
{
    auto bus = sdbus::createSystemBusConnection();
    auto proxy = sdbus::createProxy(*bus, "xyz.openbmc_project.MCTP.SMBus15",
                                    "/xyz/openbmc_project/mctp");
    // Health poll (11-byte reply) and the model's 4096-byte pattern read.
    measure(*proxy, "small MctpSendRecv", {0x7F, 0, 0, 0x7A, 0x31, 0, 0, 0x32},
            200);
    measure(*proxy, "4 KiB response",
            {0x7F, 0, 0, 0x7A, 0x31, 0, 0, 0xE0, 0x00, 0x10}, 50);
    return 0;
}
