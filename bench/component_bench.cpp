// Cost of native components against raw pipes to the same test component, measured in the same run:
//   an "extensionCall" round trip (scope check, pending entry, queue, writer thread, reader thread,
//   reply channel, runtime wake-up) beside writing the same call line to the component and reading
//   its answer line directly;
//   kind-64 frames routed to a component that subscribed to their type (control parse, scope
//   check, frame encoding, base64, queue, writer) beside writing the same "packet" lines directly,
//   one write each; each burst ends with a call the component answers once it has read them all;
//   launch to ready (environment, spawn, threads, start message, ready line) beside a bare
//   posix_spawn, the start line and the first line back; the executable's SHA-256 check is timed
//   on its own and left out of the launch's time.
// The ratios are printed at the end, each the median of its repetitions (see ratio_reporter.hpp);
// absolute times are only context.
#include <benchmark/benchmark.h>

#include <atomic>

#include "base/base64.hpp"
#include "extensions/component_launch.hpp"
#include "extensions/component_output.hpp"
#include "extensions/component_routing.hpp"
#include "extensions/component_stop.hpp"
#include "download/verify_file.hpp"
#include "extensions/testing/launch_rig.hpp"
#include "platform/child_pipe.hpp"
#include "ratio_reporter.hpp"
#include "wire/frame.hpp"

namespace {

using namespace vexa;
using namespace vexa::extensions;
using nlohmann::json;

const std::string ROOM = "0123456789abcdef0123456789abcdef";
const std::string ALICE = "a0000000000000000000000000000001";
constexpr int BURST = 64;

const json CALL_ARGS = json::array({"move", 12, {{"x", 3}, {"y", 4}}});

// The test component started directly with the data folder `directory`, up to its ready line (and
// its start report after it, unless `ready_only`).
struct RawComponent {
    platform::SpawnedChild child;
    std::optional<platform::LineSource> lines;

    explicit RawComponent(bool ready_only = false, const std::filesystem::path& directory = "/nonexistent") {
        auto spawned = platform::spawn_child({VEXA_TEST_COMPONENT, {}});
        if (!spawned) std::abort();
        child = std::move(*spawned);
        lines.emplace(child.output.get());
        platform::write_all(child.input.get(), component_line(component_start(directory, 1, 1.0).value()));
        if (!lines->next() || (!ready_only && !lines->next())) std::abort();
    }
    ~RawComponent() { child.process->kill_and_reap(); }
};

// The test component installed and launched into a slot, scoped to one room and subscribed to "move".
struct Launched {
    platform::TempDir dir;
    download::ComponentSlot slot{dir.path()};
    download::Descriptor descriptor = testing::install_test_component(dir.path());
    base::RecordingEventSink events;  // start reports only: the component is quiet
    testing::RecordingRoutes routes;
    std::shared_ptr<ComponentServices> services = std::make_shared<ComponentServices>(ComponentServices{
        .events = events,
        .random = platform::system_random(),
        .routes = routes.routes(),
        .main_window = [window = std::make_shared<platform::FakeWebWindow>()] { return window; },
        .env = [](const char*) -> std::optional<std::string> { return std::nullopt; }});

    explicit Launched(bool launch = true) {
        // It reads every frame without a word back: the bursts end with a call.
        testing::write_behaviour(dir.path(), descriptor, {{"quiet", true}});
        if (!launch) return;
        if (!launch_component(slot, services, descriptor)) std::abort();
        const auto subscribed = testing::call_component(
            slot, {{"method", "lines"},
                   {"args", json::array({json::array({R"({"event":"subscribe","types":["move"]})"})})},
                   {"scope", {{"roomId", ROOM}, {"members", {ALICE}}}}});
        if (!subscribed) std::abort();
    }
    ~Launched() {
        stop_active_component(slot);
        std::weak_ptr<ComponentServices> held = services;
        services.reset();
        platform::eventually([&] { return held.expired(); });
    }
};

void BM_ExtensionCall(benchmark::State& state) {
    Launched launched;
    boost::asio::io_context io;
    const json request{{"args", CALL_ARGS}, {"method", "echo"}};
    for (auto _ : state) {
        io.restart();
        auto done = boost::asio::co_spawn(io, extension_call(launched.slot, request), boost::asio::use_future);
        io.run();
        if (!done.get()) state.SkipWithError("call failed");
    }
}
BENCHMARK(BM_ExtensionCall)->UseRealTime();

void BM_RawPipeCall(benchmark::State& state) {
    RawComponent raw;
    std::uint64_t id = 1;
    for (auto _ : state) {
        const std::string line =
            component_line({{"args", CALL_ARGS}, {"id", id++}, {"method", "echo"}, {"scope", nullptr}});
        platform::write_all(raw.child.input.get(), line);
        if (!raw.lines->next()) state.SkipWithError("no answer");
    }
}
BENCHMARK(BM_RawPipeCall)->UseRealTime();

const wire::Packet MOVE = wire::make_packet(wire::KIND_PEER, "roomId:" + ROOM + "\nfrom:" + ALICE + "\ntype:move\n",
                                            wire::bytes_of(R"({"x":3,"y":4,"t":1700000000000})"));

void BM_RoutedFrames(benchmark::State& state) {
    Launched launched;
    boost::asio::io_context io;
    for (auto _ : state) {
        for (int i = 0; i < BURST; ++i)
            if (!route_to_component(launched.slot, MOVE, std::nullopt)) state.SkipWithError("not taken");
        io.restart();
        auto done = boost::asio::co_spawn(io, extension_call(launched.slot, {{"method", "echo"}}), boost::asio::use_future);
        io.run();
        if (!done.get()) state.SkipWithError("not read");
    }
    state.SetItemsProcessed(state.iterations() * BURST);
}
BENCHMARK(BM_RoutedFrames)->UseRealTime();

void BM_RawPipeFrames(benchmark::State& state) {
    Launched quiet(false);
    RawComponent raw(false, quiet.dir / download::COMPONENT_DATA_FOLDER / quiet.descriptor.sha256);
    const std::string line = component_line(
        {{"method", "packet"}, {"packet", base::encode_base64(wire::encode_frame(MOVE).value())}, {"peer", nullptr}});
    std::uint64_t id = 1;
    for (auto _ : state) {
        for (int i = 0; i < BURST; ++i) platform::write_all(raw.child.input.get(), line);
        platform::write_all(raw.child.input.get(),
                             component_line({{"args", nullptr}, {"id", id++}, {"method", "echo"}, {"scope", nullptr}}));
        if (!raw.lines->next()) state.SkipWithError("not read");
    }
    state.SetItemsProcessed(state.iterations() * BURST);
}
BENCHMARK(BM_RawPipeFrames)->UseRealTime();

void BM_LaunchToReadyWithoutHashing(benchmark::State& state) {
    Launched rig(false);
    const auto executable = download::component_exe_path(rig.dir.path(), rig.descriptor).value();
    for (auto _ : state) {
        const auto hash_start = std::chrono::steady_clock::now();
        if (!download::verify_file(executable, rig.descriptor.sha256, rig.descriptor.size)) std::abort();
        const auto launch_start = std::chrono::steady_clock::now();
        if (!launch_component(rig.slot, rig.services, rig.descriptor)) state.SkipWithError("launch failed");
        const auto end = std::chrono::steady_clock::now();
        const auto launch = std::chrono::duration<double>(end - launch_start).count();
        const auto hash = std::chrono::duration<double>(launch_start - hash_start).count();
        state.SetIterationTime(std::max(launch - hash, 0.0));
        // The stop is the next launch's first step; it stays out of this one.
        stop_active_component(rig.slot);
    }
}
BENCHMARK(BM_LaunchToReadyWithoutHashing)->UseManualTime();

void BM_ExecutableHash(benchmark::State& state) {
    Launched rig(false);
    const auto executable = download::component_exe_path(rig.dir.path(), rig.descriptor).value();
    for (auto _ : state)
        if (!download::verify_file(executable, rig.descriptor.sha256, rig.descriptor.size)) std::abort();
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rig.descriptor.size));
}
BENCHMARK(BM_ExecutableHash)->UseRealTime();

void BM_RawSpawnToFirstLine(benchmark::State& state) {
    for (auto _ : state) {
        RawComponent raw(true);
        state.PauseTiming();
        raw.child.process->kill_and_reap();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RawSpawnToFirstLine)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return run_benchmarks_with_ratios(argc, argv, [](const RatioReporter& r) {
        std::printf("\nRatios measured in this run:\n");
        r.print_ratio("extensionCall round trip", "raw pipe round trip of the same line", "BM_ExtensionCall",
                      "BM_RawPipeCall", RatioTarget::at_most(2));
        r.print_ratio("kind-64 frames routed to the component", "raw pipe writes of the same lines", "BM_RoutedFrames",
                      "BM_RawPipeFrames", RatioTarget::at_most(2));
        r.print_ratio("launch to ready without hashing", "bare spawn to first line",
                      "BM_LaunchToReadyWithoutHashing", "BM_RawSpawnToFirstLine", RatioTarget::at_most(1.5));
    });
}
