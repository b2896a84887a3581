// Full paged reads of the root-of-trust library through busdock, ubbsim's
// FUSE files and the eROT model: the component information (24 entries of
// 334 bytes) and a debug trace log, against the time their bytes take on a
// 400 kHz SMBus (9 bit times a byte, packet headers and PEC included: the
// physical floor).  Needs busdock serving bus 15 (bench_trustprobe.sh).

#include "erotlib.hpp"

#include <control_client.hpp>
#include <mctp_wire.hpp>
#include <results.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace
{

constexpr size_t pageHeader = 13;
constexpr size_t pageRequest = 11;

// Bytes on the wire of a paged read of `entries` entries of `size` bytes,
// `perPage` a page.
size_t pagedWireBytes(size_t entries, size_t size, size_t perPage)
{
    return bench::mctp::pagedWireBytes(entries * size, perPage * size,
                                       pageRequest, pageHeader);
}

void measure(const char* name, size_t bytes, int rounds,
             const std::function<bool()>& read)
{
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i)
    {
        const auto t0 = std::chrono::steady_clock::now();
        if (!read())
        {
            std::printf("%s: the read failed\n", name);
            bench::addResult(std::string("eROT read, ") + name,
                             "failed: the read failed", "", "", 0);
            return;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(
                         std::chrono::steady_clock::now() - t0)
                         .count());
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    const double floor = bench::mctp::floorMs(bytes, 400e3);
    std::printf("%-34s %6zu B on the wire  median %8.3f ms (min %.3f)  "
                "floor 400kHz %8.3f ms  (x%.2f)\n",
                name, bytes, median, ms.front(), floor, median / floor);
    bench::addResult(std::string("eROT read, ") + name,
                     bench::format("%.3f ms (min %.3f, max %.3f)", median,
                                   ms.front(), ms.back()),
                     bench::format("%.3f ms (400 kHz bus)", floor),
                     bench::format("%.2f", median / floor), rounds);
}

bool componentInfo()
{
    uint32_t count = 0;
    ComponentInfoEntry* entries = nullptr;
    uint8_t status = 0;
    const int r = ErotGetComponentInfo(&count, &entries, &status);
    std::free(entries);
    return r == 0 && status == 0 && count == 24;
}

bool traceLog(uint32_t expected)
{
    uint32_t count = 0;
    TraceLogEntry* entries = nullptr;
    uint8_t overflow = 0, status = 0;
    const int r = ErotGetDebugTraceLog(&count, &entries, &overflow, &status);
    std::free(entries);
    return r == 0 && status == 0 && count == expected;
}

} // namespace

int main()
{
    constexpr size_t componentPage = 10, tracePage = 190;
    ubbsim::control("erot page components " + std::to_string(componentPage));
    ubbsim::control("erot page trace " + std::to_string(tracePage));
    measure("component information (24 entries)",
            pagedWireBytes(24, sizeof(ComponentInfoEntry), componentPage), 30,
            componentInfo);
    for (uint32_t n : {2u, 1000u})
    {
        ubbsim::control("erot tracelog " + std::to_string(n));
        const std::string name =
            "debug trace log (" + std::to_string(n) + " entries)";
        measure(name.c_str(),
                pagedWireBytes(n, sizeof(TraceLogEntry), tracePage), 30,
                [n] { return traceLog(n); });
    }
    return 0;
}
