#pragma once

// The result rows of a Google Benchmark program: it prints as the console
// reporter does, and each benchmark run adds a row with its CPU time per
// iteration (real time when the run measures real time) and, when its
// counters hold them, its floor and ratio.

#include "results.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

namespace bench
{

class ResultsReporter : public benchmark::ConsoleReporter
{
  public:
    // The counters that hold a run's floor (in the unit floorUnit) and its
    // ratio to that floor; empty names when the program has none.
    ResultsReporter(std::string floorCounter = "", std::string floorUnit = "",
                    std::string ratioCounter = "") :
        floorCounter_(std::move(floorCounter)),
        floorUnit_(std::move(floorUnit)), ratioCounter_(std::move(ratioCounter))
    {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
        {
            addRow(run);
        }
    }

  private:
    void addRow(const Run& run) const
    {
        if (run.error_occurred)
        {
            addResult(run.benchmark_name(), "failed: " + run.error_message,
                      "", "", 0);
            return;
        }
        const double time = run.benchmark_name().ends_with("/real_time")
                                ? run.GetAdjustedRealTime()
                                : run.GetAdjustedCPUTime();
        addResult(run.benchmark_name(),
                  format("%.4g %s", time,
                         benchmark::GetTimeUnitString(run.time_unit)),
                  counter(run, floorCounter_, floorUnit_),
                  counter(run, ratioCounter_, ""), 1);
    }

    static std::string counter(const Run& run, const std::string& name,
                               const std::string& unit)
    {
        const auto found = run.counters.find(name);
        if (name.empty() || found == run.counters.end())
        {
            return "";
        }
        return format("%.4g%s%s", found->second.value, unit.empty() ? "" : " ",
                      unit.c_str());
    }

    std::string floorCounter_;
    std::string floorUnit_;
    std::string ratioCounter_;
};

// main() of a Google Benchmark program whose runs add result rows.
inline int runWithResults(int argc, char** argv, ResultsReporter reporter = {})
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
    {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace bench
