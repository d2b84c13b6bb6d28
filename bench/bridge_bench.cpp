// Costs of the page bridge, each against a baseline measured in the same run:
//   page event script  / the JSON dump it cannot avoid
//   settings reader    / nlohmann's DOM parser on the same text
//   native_call        / a bare coroutine round on the same io_context (gate, dispatch, method)
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>

#include "main/fake_services.hpp"
#include "main/native_call.hpp"
#include "main/page_events.hpp"
#include "main/settings.hpp"
#include "ratio_reporter.hpp"

namespace {

using namespace vexa::main;
using nlohmann::json;

// One fixed event is fed to both the bare dump and page_event_script, so their ratio compares the
// same input and not two payloads.
const json PEER_EVENT = {{"type", "peer"},   {"peerId", std::string(32, 'a')}, {"context", std::string(32, 'b')},
                         {"ready", true},    {"latency", 12.5},                {"queuedMs", 0},
                         {"loss", 0.015625}, {"jitter", 1.25}};
// Built once from the default settings, so both parse benchmarks read identical text and
// serialising it stays outside their timed loops.
const std::string SETTINGS_TEXT = settings_to_json(default_settings());

void BM_JsonDumpBaseline(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(PEER_EVENT.dump());
}
void BM_PageEventScript(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(page_event_script(PEER_EVENT));
}

void BM_JsonParseBaseline(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(json::parse(SETTINGS_TEXT));
}
void BM_ParseSettings(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(parse_settings(SETTINGS_TEXT));
}

// Does nothing but return a result, so its round costs only spawning and running one coroutine on
// the context.
boost::asio::awaitable<NativeCallResult> bare_round() { co_return json(true); }

void BM_CoroutineBaseline(benchmark::State& state) {
    boost::asio::io_context io;
    for (auto _ : state) {
        boost::asio::co_spawn(io, bare_round(), [](std::exception_ptr, NativeCallResult r) { benchmark::DoNotOptimize(r); });
        // run() returns once the spawned coroutine has finished; restart() is needed because a
        // context left stopped would make the next run() return at once without running anything.
        io.run();
        io.restart();
    }
}
void BM_NativeCall(benchmark::State& state) {
    TestState t;
    boost::asio::io_context io;
    for (auto _ : state) {
        // Same spawn, run and restart cycle as the baseline, so the difference between the two is
        // native_call's own work.
        boost::asio::co_spawn(io, native_call(t.window, t.state, {"roomActive", json::array(), std::string(TEST_TOKEN)}),
                              [](std::exception_ptr, NativeCallResult r) { benchmark::DoNotOptimize(r); });
        io.run();
        io.restart();
    }
}

BENCHMARK(BM_JsonDumpBaseline);
BENCHMARK(BM_PageEventScript);
BENCHMARK(BM_JsonParseBaseline);
BENCHMARK(BM_ParseSettings);
BENCHMARK(BM_CoroutineBaseline);
BENCHMARK(BM_NativeCall);

// Each bridge cost as a ratio to its baseline.
void print_ratios(const RatioReporter& reporter) {
    std::printf("\nRatios measured in this run:\n");
    // A reported target prints the ratio alone, with no met or missed verdict.
    const auto reported = RatioTarget::reported();
    // Benchmark names must match the registered function names exactly; the measured one comes
    // first, its baseline second.
    reporter.print_ratio("page event script", "JSON dump", "BM_PageEventScript", "BM_JsonDumpBaseline", reported);
    reporter.print_ratio("settings reader", "DOM parser", "BM_ParseSettings", "BM_JsonParseBaseline", reported);
    reporter.print_ratio("native_call", "bare coroutine round", "BM_NativeCall", "BM_CoroutineBaseline", reported);
}

}  // namespace

int main(int argc, char** argv) { return run_benchmarks_with_ratios(argc, argv, print_ratios); }
