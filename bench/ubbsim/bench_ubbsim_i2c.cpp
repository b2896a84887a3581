// Simulated I2C transactions per second: an SMBus read-byte-data of the
// SMC FPGA's power-good register through /dev/i2c-4 (FUSE, ubbsim in the
// board environment) against the same call on the same model in process.
// Prints the ratio at the end.

#include "board_config.hpp"
#include "gbench_results.hpp"
#include "i2c_dev.hpp"

// Two benchmarks issue the same one-byte register read, one straight into the device model and one
// through a file descriptor on the adapter node. Both report their iterations as items, from which
// the library derives the items_per_second counter that the reporter stores under each run's name.
// Once the runs end, main looks up both names and compares the rates.
extern "C"
{
#include <i2c/smbus.h>
}
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

namespace
{

constexpr int bus = 4;
constexpr unsigned address = 0x25;
constexpr uint8_t reg = 0x03;

void inProcess(benchmark::State& state)
{
    // Loading the board and selecting the slave stay ahead of the loop, so only the transfer is
    // timed.
    ubbsim::Board board;
    ubbsim::loadBoardFile(board, UBBSIM_BOARD_JSON);
    ubbsim::I2cDev dev(board, bus);
    ubbsim::OpenFile file;
    dev.setSlave(file, address);
    for (auto _ : state)
    {
        i2c_smbus_data data{};
        int rc =
            dev.smbus(file, I2C_SMBUS_READ, reg, I2C_SMBUS_BYTE_DATA, &data);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(data.byte);
    }
    state.SetItemsProcessed(state.iterations());
}

void throughFuse(benchmark::State& state)
{
    const int fd = ::open("/dev/i2c-4", O_RDWR);
    if (fd < 0 || ::ioctl(fd, I2C_SLAVE, address) < 0)
    {
        state.SkipWithError("/dev/i2c-4 unavailable: run in the board "
                            "environment");
        // The open may have succeeded and only the ioctl failed, so the descriptor is closed here
        // before leaving.
        if (fd >= 0)
        {
            ::close(fd);
        }
        return;
    }
    for (auto _ : state)
    {
        int v = i2c_smbus_read_byte_data(fd, reg);
        if (v < 0)
        {
            state.SkipWithError("read failed");
            // Leaves by break, not return, so that the close after the loop still runs.
            break;
        }
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
    ::close(fd);
}

// Wall time sets the rate, because time spent waiting on the FUSE server is not CPU time of this
// thread.
BENCHMARK(inProcess)->UseRealTime();
BENCHMARK(throughFuse)->MinTime(1.0)->UseRealTime();

// Keeps the transactions per second of each run for the ratio.
class RatioReporter : public bench::ResultsReporter
{
  public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ResultsReporter::ReportRuns(runs);
        for (const auto& run : runs)
        {
            auto it = run.counters.find("items_per_second");
            // A failed run stores no rate, so main then skips the comparison.
            if (it != run.counters.end() && !run.error_occurred)
            {
                rates[run.benchmark_name()] = it->second.value;
            }
        }
    }
    std::map<std::string, double> rates;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // These keys must match the registered options: changing MinTime or UseRealTime alters the run
    // name, and the ratio silently disappears.
    const auto direct = reporter.rates.find("inProcess/real_time");
    const auto fuse =
        reporter.rates.find("throughFuse/min_time:1.000/real_time");
    if (direct != reporter.rates.end() && fuse != reporter.rates.end())
    {
        // For example, 200000 direct and 10000 through FUSE print 0.0500 and 20.0x slower.
        std::printf("in process: %.0f transactions/s; through FUSE: %.0f "
                    "transactions/s; FUSE/in-process = %.4f (%.1fx slower)\n",
                    direct->second, fuse->second, fuse->second / direct->second,
                    direct->second / fuse->second);
        bench::addResult(
            "SMBus read-byte-data through FUSE",
            bench::format("%.0f transactions/s", fuse->second),
            bench::format("%.0f transactions/s (in process)", direct->second),
            bench::format("%.1f", direct->second / fuse->second), 1);
    }
    benchmark::Shutdown();
    return 0;
}
