#pragma once
// Where each ratio of a benchmark program goes besides its own printed lines: when VEXA_BENCH_TABLE
// names a file, one tab-separated row per ratio is appended to it
//   program, measure, baseline, ratio, spread, target, met (yes / no / -)
// and scripts/bench gathers the rows of every program into one table. A ratio is measured in
// several repetitions: the row holds their median and, as the spread, the lowest and highest.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The bound a ratio should keep, or none when the figure is only reported.
struct RatioTarget {
    enum class Kind { reported, at_most, at_least };
    Kind kind = Kind::reported;
    double bound = 0;

    static RatioTarget reported() { return {}; }
    static RatioTarget at_most(double bound) { return {Kind::at_most, bound}; }
    static RatioTarget at_least(double bound) { return {Kind::at_least, bound}; }

    // "<= 2", ">= 0.8" or "reported".
    std::string text() const {
        if (kind == Kind::reported) return "reported";
        char bound_text[32];
        std::snprintf(bound_text, sizeof bound_text, "%g", bound);
        return std::string(kind == Kind::at_most ? "<= " : ">= ") + bound_text;
    }
    // "-" when nothing is asked; a ratio that was not measured misses its target.
    std::string met(std::optional<double> ratio) const {
        if (kind == Kind::reported) return "-";
        if (!ratio) return "no";
        return (kind == Kind::at_most ? *ratio <= bound : *ratio >= bound) ? "yes" : "no";
    }
};

// A ratio over its repetitions: the median decides the target, the lowest and highest show how
// much one repetition may stray on this machine.
struct RatioSpread {
    double median = 0;
    double low = 0;
    double high = 0;
    std::size_t count = 0;

    // None when nothing was measured or a repetition gave no finite ratio: a lost repetition must
    // not leave a median that looks whole. An even count takes the mean of the middle two.
    static std::optional<RatioSpread> of(std::vector<double> ratios) {
        if (ratios.empty()) return std::nullopt;
        for (const double r : ratios)
            if (!std::isfinite(r)) return std::nullopt;
        std::sort(ratios.begin(), ratios.end());
        const std::size_t n = ratios.size();
        const double median = n % 2 == 1 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
        return RatioSpread{median, ratios.front(), ratios.back(), n};
    }
    static std::optional<RatioSpread> single(std::optional<double> ratio) {
        return ratio ? of({*ratio}) : std::nullopt;
    }
};

class RatioTable {
public:
    // `program` names the rows' source; `path` is where they go, none to keep them to the console.
    RatioTable(std::string program, std::optional<std::string> path)
        : program_(std::move(program)), path_(std::move(path)) {}

    // The table VEXA_BENCH_TABLE names, rows named after the program's file.
    static RatioTable from_environment(std::string_view argv0) {
        const auto slash = argv0.rfind('/');
        std::string program(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
        const char* path = std::getenv("VEXA_BENCH_TABLE");
        return RatioTable(std::move(program), path && *path ? std::optional<std::string>(path) : std::nullopt);
    }

    // Appends one row; an unmeasured ratio is written as "-". Returns false when the file could not
    // be written, after saying so: a silently missing row would look like a benchmark that never ran.
    bool add(const std::string& measure, const std::string& baseline, const std::optional<RatioSpread>& ratio,
             const RatioTarget& target) const {
        if (!path_) return true;
        const auto median = ratio ? std::optional<double>(ratio->median) : std::nullopt;
        std::string row = field(program_) + '\t' + field(measure) + '\t' + field(baseline) + '\t' + ratio_text(median) +
                          '\t' + spread_text(ratio) + '\t' + target.text() + '\t' + target.met(median) + '\n';
        std::FILE* file = std::fopen(path_->c_str(), "a");
        const bool written = file && std::fputs(row.c_str(), file) >= 0;
        if (file && std::fclose(file) != 0) return complain();
        return written || complain();
    }

    static std::string ratio_text(std::optional<double> ratio) {
        if (!ratio) return "-";
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", *ratio);
        return text;
    }
    // "low-high" of several repetitions, "-" for one or none.
    static std::string spread_text(const std::optional<RatioSpread>& ratio) {
        if (!ratio || ratio->count < 2) return "-";
        return ratio_text(ratio->low) + "-" + ratio_text(ratio->high);
    }
    // The console's form: "1.23 (1.10-1.40, 5 runs)".
    static std::string summary_text(const std::optional<RatioSpread>& ratio) {
        if (!ratio) return "not measured";
        if (ratio->count < 2) return ratio_text(ratio->median);
        return ratio_text(ratio->median) + " (" + spread_text(ratio) + ", " + std::to_string(ratio->count) + " runs)";
    }

private:
    // Tabs and line breaks would split the row.
    static std::string field(std::string text) {
        for (char& c : text)
            if (c == '\t' || c == '\n' || c == '\r') c = ' ';
        return text;
    }
    bool complain() const {
        std::fprintf(stderr, "could not append a row to %s\n", path_->c_str());
        return false;
    }

    std::string program_;
    std::optional<std::string> path_;
};
