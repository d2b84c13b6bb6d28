#pragma once
// The console table, then lines that divide one benchmark's time by another's, both measured in
// this run. With repetitions the median replaces the single runs: on a shared machine one slow
// repetition should not decide a ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Called after the table; it prints its lines with print_ratio.
    explicit RatioReporter(std::function<void(const RatioReporter&)> ratios) : ratios_(std::move(ratios)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median") {
                auto name = run.run_name.str();
                if (const auto suffix = name.rfind("/real_time"); suffix != std::string::npos) name.erase(suffix);
                times_[name] = run.GetAdjustedRealTime();
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        ratios_(*this);
    }

    // time of `numerator` / time of `denominator`; nothing when either did not run.
    void print_ratio(const std::string& label, const std::string& numerator, const std::string& denominator) const {
        const auto n = times_.find(numerator);
        const auto d = times_.find(denominator);
        if (n == times_.end() || d == times_.end() || d->second <= 0) return;
        std::printf("  %-72s %.2f\n", label.c_str(), n->second / d->second);
    }

private:
    std::function<void(const RatioReporter&)> ratios_;
    std::map<std::string, double> times_;
};

// A benchmark program's main after registering its benchmarks: runs them and prints the ratios.
inline int run_benchmarks_with_ratios(int argc, char** argv, std::function<void(const RatioReporter&)> ratios) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter(std::move(ratios));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
