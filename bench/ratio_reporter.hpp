#pragma once
// The console table, then lines that divide one benchmark's time by another's, both measured in
// this run. With repetitions the median replaces the single runs: on a shared machine one slow
// repetition should not decide a ratio. Each ratio also goes to the program's RatioTable.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ratio_table.hpp"

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Called after the table; it prints its lines with print_ratio.
    RatioReporter(RatioTable table, std::function<void(const RatioReporter&)> ratios)
        : table_(std::move(table)), ratios_(std::move(ratios)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) {
                failed_ = true;
                continue;
            }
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

    // `measure` against `baseline`: time of the run `numerator` / time of the run `denominator`.
    void print_ratio(const std::string& measure, const std::string& baseline, const std::string& numerator,
                     const std::string& denominator, const RatioTarget& target) const {
        report(measure, baseline, divide(times_, numerator, denominator), target);
    }
    // The same for user counters, named "<run>#<counter>".
    void print_counter_ratio(const std::string& measure, const std::string& baseline, const std::string& numerator,
                             const std::string& denominator, const RatioTarget& target) const {
        report(measure, baseline, divide(counters_, numerator, denominator), target);
    }
    // A ratio worked out by the caller; none when it could not be measured.
    void report(const std::string& measure, const std::string& baseline, std::optional<double> ratio,
                const RatioTarget& target) const {
        std::string label = measure + " / " + baseline;
        if (target.kind != RatioTarget::Kind::reported) label += " (target " + target.text() + ")";
        std::printf("  %-90s %s\n", label.c_str(), ratio ? RatioTable::ratio_text(ratio).c_str() : "not measured");
        if (!table_.add(measure, baseline, ratio, target)) failed_ = true;
    }
    const double* counter(const std::string& name) const {
        const auto found = counters_.find(name);
        return found == counters_.end() ? nullptr : &found->second;
    }
    // A benchmark reported an error, or a row could not be written.
    bool failed() const { return failed_; }

private:
    // Nothing when either did not run (an error, or left out by a filter).
    static std::optional<double> divide(const std::map<std::string, double>& values, const std::string& numerator,
                                        const std::string& denominator) {
        const auto n = values.find(numerator);
        const auto d = values.find(denominator);
        if (n == values.end() || d == values.end() || d->second <= 0) return std::nullopt;
        return n->second / d->second;
    }

    RatioTable table_;
    std::function<void(const RatioReporter&)> ratios_;
    std::map<std::string, double> times_;
    std::map<std::string, double> counters_;
    mutable bool failed_ = false;
};

// A benchmark program's main after registering its benchmarks: runs them and prints the ratios.
// Fails when a benchmark reported an error, so scripts/bench does not take its missing ratios for a
// run that went well.
inline int run_benchmarks_with_ratios(int argc, char** argv, std::function<void(const RatioReporter&)> ratios) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter(RatioTable::from_environment(argv[0]), std::move(ratios));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.failed()) {
        std::fprintf(stderr, "%s: a benchmark failed or its ratios could not be recorded\n", argv[0]);
        return 1;
    }
    return 0;
}
