// The GPU temperature log's live-file rewrite, done once a second while
// base power is on: a full history (header and 100 rows of 216 values)
// against a plain write of the same bytes into the same folder, the floor.
// CPU per rewrite as a share of the 1 s period, and bytes per second.

#include "gpu_temp_log.hpp"
#include "results.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace
{

using sensorwatchd::GpuTempLog;

std::string folder()
{
    static const std::string path = [] {
        char pattern[] = "/dev/shm/bench-gpu-temp-log.XXXXXX";
        const char* made = mkdtemp(pattern);
        return std::string(made ? made : "/tmp");
    }();
    return path;
}

// A row as the daemon writes it: a time stamp and 216 small numbers.
std::string row(int i)
{
    std::string text = "2026-03-01T14:05:09";
    for (int v = 0; v < 216; ++v)
    {
        text += ',';
        text += std::to_string((v * 37 + i) % 1000);
    }
    return text;
}

GpuTempLog fullLog(const std::string& live)
{
    GpuTempLog log(live, folder() + "/tracking");
    for (int i = 0; i < 100; ++i)
    {
        log.add(row(i));
    }
    return log;
}

void BM_LiveLogRewrite(benchmark::State& state)
{
    const std::string live = folder() + "/gpu-temp-log.csv";
    GpuTempLog log = fullLog(live);
    for (auto _ : state)
    {
        log.save(0xFF, true, "t");
    }
    const auto bytes = std::filesystem::file_size(live);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["file_bytes"] = static_cast<double>(bytes);
    state.counters["cpu_of_1s_period"] = benchmark::Counter(
        static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Medians of repetitions run interleaved with the plain write's, so that
// both see the same load on a shared machine.
constexpr int repetitions = 5;
BENCHMARK(BM_LiveLogRewrite)
    ->Repetitions(repetitions)
    ->ReportAggregatesOnly(true);

void BM_PlainWriteOfTheSameBytes(benchmark::State& state)
{
    const std::string live = folder() + "/gpu-temp-log.csv";
    fullLog(live).save(0xFF, true, "t");
    std::string text(std::filesystem::file_size(live), 'x');
    const std::string path = folder() + "/plain.csv";
    for (auto _ : state)
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        benchmark::DoNotOptimize(::write(fd, text.data(), text.size()));
        ::close(fd);
    }
    state.SetBytesProcessed(
        static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PlainWriteOfTheSameBytes)
    ->Repetitions(repetitions)
    ->ReportAggregatesOnly(true);

// Keeps each run's CPU time per rewrite and bytes per second for the
// ratio against the plain write.
class RatioReporter : public benchmark::ConsoleReporter
{
  public:
    struct Figures
    {
        double cpuS;
        double bytesPerS;
    };

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs)
        {
            auto bytes = run.counters.find("bytes_per_second");
            if (run.error_occurred || bytes == run.counters.end() ||
                run.aggregate_name != "median")
            {
                continue;
            }
            figures[run.run_name.function_name] = {
                run.GetAdjustedCPUTime() /
                    benchmark::GetTimeUnitMultiplier(run.time_unit),
                bytes->second.value};
        }
    }
    std::map<std::string, Figures> figures;
};

} // namespace

int main(int argc, char** argv)
{
    std::vector<char*> args(argv, argv + argc);
    char interleaved[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleaved);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto live = reporter.figures.find("BM_LiveLogRewrite");
    const auto plain = reporter.figures.find("BM_PlainWriteOfTheSameBytes");
    if (live != reporter.figures.end() && plain != reporter.figures.end())
    {
        std::printf("live log rewrite: %.1f us CPU (%.4f%% of the 1 s "
                    "period), %.1f MB/s; one write(2): %.1f us, %.1f MB/s; "
                    "rewrite/write CPU = %.2f\n",
                    live->second.cpuS * 1e6, live->second.cpuS * 100,
                    live->second.bytesPerS / 1e6, plain->second.cpuS * 1e6,
                    plain->second.bytesPerS / 1e6,
                    live->second.cpuS / plain->second.cpuS);
        bench::addResult(
            "GPU temperature log rewrite (CPU)",
            bench::format("%.1f us", live->second.cpuS * 1e6),
            bench::format("%.1f us (one write(2))", plain->second.cpuS * 1e6),
            bench::format("%.2f", live->second.cpuS / plain->second.cpuS),
            repetitions);
    }
    benchmark::Shutdown();
    std::filesystem::remove_all(folder());
    return 0;
}
