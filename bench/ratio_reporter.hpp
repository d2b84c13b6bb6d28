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
                for (const auto& [counter, value] : run.counters) counters_[name + "#" + counter] = value.value;
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        ratios_(*this);
    }

    // time of `numerator` / time of `denominator`; nothing when either did not run.
    void print_ratio(const std::string& label, const std::string& numerator, const std::string& denominator) const {
        print(label, times_, numerator, denominator);
    }
    // The same for user counters, named "<run>#<counter>".
    void print_counter_ratio(const std::string& label, const std::string& numerator,
                             const std::string& denominator) const {
        print(label, counters_, numerator, denominator);
    }
    const double* counter(const std::string& name) const {
        const auto found = counters_.find(name);
        return found == counters_.end() ? nullptr : &found->second;
    }

private:
    static void print(const std::string& label, const std::map<std::string, double>& values,
                      const std::string& numerator, const std::string& denominator) {
        const auto n = values.find(numerator);
        const auto d = values.find(denominator);
        if (n == values.end() || d == values.end() || d->second <= 0) return;
        std::printf("  %-90s %.2f\n", label.c_str(), n->second / d->second);
    }

    std::function<void(const RatioReporter&)> ratios_;
    std::map<std::string, double> times_;
    std::map<std::string, double> counters_;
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
