// The UBB SPI path's read-backs through the simulated MTD device against a
// SPI NOR read floor (single I/O at 50 MHz: 6.25 MB/s; the board's SPI
// clock is not known here), the byte-by-byte remainder of a dump against a
// whole-block copy of as many bytes, and the UBB FPGA and IFWI checks
// started together (they take turns on the path) against their sum and
// their maximum alone.  Run in the board environment with busdock serving
// bus 15 and the board's main-road images loaded (bench_ubb_spi.sh), with
// UBB_TIME_SCALE=0.01: the IFWI read's one-second wait after the bind is
// then 10 ms, which its figures leave out.

#include "imagestore/image_store.hpp"
#include "platform/utils.hpp"
#include "process.hpp"
#include "quiet_median.hpp"
#include "results.hpp"
#include "secureboot/ifwi_device.hpp"
#include "secureboot/ubb_fpga_device.hpp"
#include "secureboot/ubb_spi_path.hpp"

#include <semaphore.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace
{

constexpr double norFloorMBps = 6.25; // 50 MHz, one bit per clock
constexpr double scaledBindWaitMs = 10.0;
constexpr int rounds = 9;

sem_t section{};

// The least time of n runs: other work on a shared machine only adds to a
// run, so the least is the closest to the code's own cost.  -1 when a run
// fails.
double leastMs(int n, const std::function<bool()>& fn)
{
    double least = 1e12;
    for (int i = 0; i < n; ++i)
    {
        const double ms = medianMs(1, fn);
        if (ms < 0)
        {
            return -1;
        }
        least = std::min(least, ms);
    }
    return least;
}

std::shared_ptr<ImageProcessStrategy> strategyOf(uint32_t id)
{
    auto strategy = CreateImageProcessStrategy({&section, true}, 0, id);
    if (medianMs(1, [&] { return strategy && strategy->FetchAHDR(); }) < 0)
    {
        std::fprintf(stderr, "bench_ubb_spi: no store image 0x%x\n", id);
        std::exit(1);
    }
    return strategy;
}

double mbps(uint32_t bytes, double ms)
{
    return bytes / ms / 1e3;
}

// The fixed cost of a read-back (lines, bind, unbind, the copy tool's
// start) is about its time for one block; the rate beyond it is the
// transfer's.
void readBackThroughput(ImageProcessStrategy& fpga, ImageProcessStrategy& ifwi)
{
    std::printf("read-back through the simulated MTD (floor %.2f MB/s, "
                "single I/O at 50 MHz)\n",
                norFloorMBps);
    double fpgaFixed = 0;
    double ifwiFixed = 0;
    for (uint32_t size : {512U, 64U << 10, 256U << 10, 1U << 20})
    {
        const double fpgaMs =
            leastMs(rounds, [&] { return ReadUBBFPGA(fpga, 0, size); });
        ifwi.activeAhdr.verifiablePayloadSize = size;
        const double ifwiMs =
            leastMs(rounds, [&] { return ReadIFWIImage(ifwi); }) -
            scaledBindWaitMs;
        if (size == 512)
        {
            fpgaFixed = fpgaMs;
            ifwiFixed = ifwiMs;
            std::printf(
                "  one block (the fixed cost): ReadUBBFPGA %.1f ms, IFWI "
                "read %.1f ms (without its wait)\n",
                fpgaMs, ifwiMs);
            continue;
        }
        const double floorMs = size / norFloorMBps / 1e3;
        std::printf("  %5u KiB  ReadUBBFPGA %7.1f ms (%5.2f MB/s; beyond the "
                    "fixed cost %5.2f MB/s)  IFWI read %7.1f ms (%5.2f MB/s; "
                    "%5.2f MB/s)  floor %6.1f ms\n",
                    size >> 10, fpgaMs, mbps(size, fpgaMs),
                    mbps(size, fpgaMs - fpgaFixed), ifwiMs, mbps(size, ifwiMs),
                    mbps(size, ifwiMs - ifwiFixed), floorMs);
        if (size == 1U << 20)
        {
            const std::string floor = bench::format("%.1f ms", floorMs);
            bench::addResult("ReadUBBFPGA of 1 MiB",
                             bench::format("%.1f ms (least)", fpgaMs), floor,
                             "", rounds);
            bench::addResult("IFWI read of 1 MiB, without its wait",
                             bench::format("%.1f ms (least)", ifwiMs), floor,
                             "", rounds);
        }
    }
}

// The same bytes of the selected partition copied by dd byte by byte (as
// a dump's remainder is) and as one block, against dd copying nothing;
// the least of 25 runs each.
void remainderAgainstBlock()
{
    std::lock_guard guard(spiPathLock());
    SetGPIOOutput(flashSideLine, 0);
    SetGPIOOutput(spiSelectLine, 1);
    BindSpiController();
    const std::string device = "if=/dev/" + FindUbbFlashDevice();
    const std::string dump = "of=/tmp/bench-ubb-spi.dump";
    const auto dd = [&](const std::string& bs, uint32_t count) {
        double least = 1e9;
        for (int i = 0; i < 25; ++i)
        {
            least = std::min(least, medianMs(1, [&] {
                                 return common::process::run(
                                            {"dd", device, dump, "bs=" + bs,
                                             "count=" + std::to_string(count)})
                                     .ok();
                             }));
        }
        return least;
    };
    const double nothing = dd("512", 0);
    std::printf("dd copying nothing %.2f ms\n", nothing);
    for (uint32_t bytes : {100U, 511U})
    {
        const double single = dd("1", bytes);
        const double block = dd(std::to_string(bytes), 1);
        const double times =
            (single - nothing) / std::max(block - nothing, 1e-3);
        const double singleUs = (single - nothing) * 1e3 / bytes;
        const double blockUs = (block - nothing) * 1e3 / bytes;
        std::printf("  %3u bytes byte by byte %7.2f ms, as one block %6.2f ms: "
                    "beyond dd's start x%.0f (%.1f us a byte against %.2f)\n",
                    bytes, single, block, times, singleUs, blockUs);
        if (bytes == 511)
        {
            bench::addResult(
                "dd of 511 bytes byte by byte, beyond its start",
                bench::format("%.1f us a byte (least)", singleUs),
                bench::format("%.2f us a byte (as one block)", blockUs),
                bench::format("%.0f", times), 25);
        }
    }
    UnbindSpiController();
    SetGPIOOutput(spiSelectLine, 0);
}

void checksTogether(ImageProcessStrategy& fpga, ImageProcessStrategy& ifwi)
{
    medianMs(1, [&] { return ifwi.FetchAHDR(); });
    const double fpgaMs =
        leastMs(rounds, [&] { return VerifyUBBFPGAImage(fpga); });
    const double ifwiMs =
        leastMs(rounds, [&] { return CheckAndUpdateIFWI(ifwi, 0, false); });
    const double both = leastMs(rounds, [&] {
        bool fpgaOk = false;
        bool ifwiOk = false;
        std::thread a([&] { fpgaOk = VerifyUBBFPGAImage(fpga); });
        std::thread b([&] { ifwiOk = CheckAndUpdateIFWI(ifwi, 0, false); });
        a.join();
        b.join();
        return fpgaOk && ifwiOk;
    });
    const double sum = fpgaMs + ifwiMs;
    const double most = std::max(fpgaMs, ifwiMs);
    std::printf("UBB FPGA check %.1f ms, IFWI check %.1f ms (its 10 ms wait "
                "included); together %.1f ms: x%.2f of their sum %.1f ms, "
                "x%.2f of the longer %.1f ms\n",
                fpgaMs, ifwiMs, both, both / sum, sum, both / most, most);
    bench::addResult("UBB FPGA and IFWI checks together",
                     bench::format("%.1f ms (least)", both),
                     bench::format("%.1f ms (the longer alone)", most),
                     bench::format("%.2f", both / most), rounds);
}

} // namespace

int main()
{
    sem_init(&section, 0, 0);
    if (!PrepareScratchArea())
    {
        std::fprintf(stderr, "bench_ubb_spi: no scratch area\n");
        return 1;
    }
    auto fpga = strategyOf(0x400);
    auto ifwi = strategyOf(0x500);
    readBackThroughput(*fpga, *ifwi);
    remainderAgainstBlock();
    checksTogether(*fpga, *ifwi);
    return 0;
}
