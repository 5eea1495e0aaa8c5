// The benchmarks' reporter: prints as the console reporter does, and keeps
// each benchmark's median time (or its only one, without repetitions) by
// case and implementation, for the ratios each program prints at the end.
// Benchmarks are named "case/implementation[/argument]"; the argument stays
// with the case.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class MedianTimes : public benchmark::ConsoleReporter {
public:
    // Wall-clock time, or the thread's CPU time, which other processes on a
    // shared machine do not stretch.
    enum class Clock { real, cpu };

    explicit MedianTimes(Clock clock) : clock_(clock) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!median && !(run.run_type == Run::RT_Iteration && run.repetitions <= 1))
                continue;
            const std::string name = run.run_name.str();
            const auto first = name.find('/');
            const auto second = name.find('/', first + 1);
            const std::string implementation = name.substr(first + 1, second - first - 1);
            const std::string shape = name.substr(0, first) + (second == std::string::npos ? "" : name.substr(second));
            times_[shape][implementation] = clock_ == Clock::cpu ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
        }
    }

    // Times by case, then by implementation.
    const std::map<std::string, std::map<std::string, double>>& times() const { return times_; }

private:
    const Clock clock_;
    std::map<std::string, std::map<std::string, double>> times_;
};
