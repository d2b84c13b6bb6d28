#pragma once
// The console table, then lines that divide one benchmark's time by another's, both measured in
// this run. Every benchmark runs in several repetitions (3 unless the program or the command line
// says otherwise), taking turns with the others so that a change in the machine's load hits both
// sides of a ratio alike; the ratio is worked out per repetition, the k-th run of one side against
// the k-th of the other, and the median of those is the figure, with the lowest and highest beside
// it. Each ratio also goes to the program's RatioTable.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ratio_table.hpp"

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Called after the table; it prints its lines with print_ratio.
    RatioReporter(RatioTable table, std::function<void(const RatioReporter&)> ratios)
        : table_(std::move(table)), ratios_(std::move(ratios)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown;
        for (const auto& run : runs) {
            if (run.error_occurred) failed_ = true;
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) record(run);
            // Of several repetitions the console shows the aggregates only.
            if (run.run_type != Run::RT_Iteration || run.repetitions <= 1) shown.push_back(run);
        }
        if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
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
    void report(const std::string& measure, const std::string& baseline, std::optional<RatioSpread> ratio,
                const RatioTarget& target) const {
        std::string label = measure + " / " + baseline;
        if (target.kind != RatioTarget::Kind::reported) label += " (target " + target.text() + ")";
        std::printf("  %-90s %s\n", label.c_str(), RatioTable::summary_text(ratio).c_str());
        if (!table_.add(measure, baseline, ratio, target)) failed_ = true;
    }
    // The values of a counter, one per repetition; empty when it did not run.
    std::vector<double> counter(const std::string& name) const {
        const auto found = counters_.find(name);
        return found == counters_.end() ? std::vector<double>{} : values(found->second);
    }
    // A benchmark reported an error, or a row could not be written.
    bool failed() const { return failed_; }

private:
    using Series = std::map<std::int64_t, double>;  // by repetition index

    static std::string name_of(const Run& run) {
        auto name = run.run_name.str();
        for (const std::string_view suffix : {"/real_time", "/manual_time"}) {
            if (const auto at = name.rfind(suffix); at != std::string::npos && at + suffix.size() == name.size()) {
                name.erase(at);
            }
        }
        return name;
    }
    void record(const Run& run) {
        const auto name = name_of(run);
        times_[name][run.repetition_index] = run.GetAdjustedRealTime();
        for (const auto& [counter, value] : run.counters) counters_[name + "#" + counter][run.repetition_index] = value.value;
    }
    static std::vector<double> values(const Series& series) {
        std::vector<double> out;
        for (const auto& [_, value] : series) out.push_back(value);
        return out;
    }
    // The k-th repetition of one against the k-th of the other. Nothing when either did not run
    // (an error, or left out by a filter).
    static std::optional<RatioSpread> divide(const std::map<std::string, Series>& series, const std::string& numerator,
                                             const std::string& denominator) {
        const auto n = series.find(numerator);
        const auto d = series.find(denominator);
        if (n == series.end() || d == series.end()) return std::nullopt;
        std::vector<double> ratios;
        for (const auto& [index, value] : n->second) {
            const auto other = d->second.find(index);
            if (other == d->second.end() || other->second <= 0) return std::nullopt;
            ratios.push_back(value / other->second);
        }
        return RatioSpread::of(std::move(ratios));
    }

    RatioTable table_;
    std::function<void(const RatioReporter&)> ratios_;
    std::map<std::string, Series> times_;
    std::map<std::string, Series> counters_;
    mutable bool failed_ = false;
};

// A benchmark program's main after registering its benchmarks: runs them and prints the ratios.
// Three repetitions each, taking turns, unless the command line asks otherwise. Fails when a
// benchmark reported an error, so scripts/bench does not take its missing ratios for a run that
// went well.
inline int run_benchmarks_with_ratios(int argc, char** argv, std::function<void(const RatioReporter&)> ratios) {
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=3";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    const auto given = [&](std::string_view flag) {
        for (int i = 1; i < argc; ++i)
            if (std::string_view(argv[i]).starts_with(flag)) return true;
        return false;
    };
    if (!given("--benchmark_repetitions")) args.insert(args.begin() + 1, repetitions.data());
    if (!given("--benchmark_enable_random_interleaving")) args.insert(args.begin() + 1, interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    RatioReporter reporter(RatioTable::from_environment(argv[0]), std::move(ratios));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.failed()) {
        std::fprintf(stderr, "%s: a benchmark failed or its ratios could not be recorded\n", argv[0]);
        return 1;
    }
    return 0;
}
