#pragma once
// Test material for native components: a component without a process whose queue the test reads,
// routes that record what leaves, and a rig that installs the project's test component as a
// verified executable and launches it for real.
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/event_sink.hpp"
#include "extensions/component_calls.hpp"
#include "extensions/component_launch.hpp"
#include "extensions/component_services.hpp"
#include "extensions/component_stop.hpp"
#include "extensions/native_component.hpp"
#include "platform/fake_web_shell.hpp"
#include "platform/process_probe.hpp"
#include "platform/random.hpp"
#include "platform/temp_dir.hpp"

namespace vexa::extensions::testing {

using nlohmann::json;

// A process that is not there: it ends when told to, and records a kill.
class FakeChild final : public platform::ChildProcess {
public:
    pid_t pid() const override { return -1; }
    bool try_reap() override { return ended.load(); }
    void kill_and_reap() override {
        killed = true;
        ended = true;
    }
    std::atomic<bool> ended{false};
    std::atomic<bool> killed{false};
};

// A component with no process behind it; the test reads its queue as its writer would.
struct IdleComponent {
    std::shared_ptr<ComponentQueue> queue = std::make_shared<ComponentQueue>(COMPONENT_QUEUE_CAPACITY);
    FakeChild* child = nullptr;
    std::shared_ptr<NativeComponent> component;

    explicit IdleComponent(std::map<std::string, std::string> exports = {{"echo", "room"}},
                           ComponentTimings timings = {.ready = std::chrono::milliseconds(8000),
                                                       .call = std::chrono::milliseconds(10000),
                                                       .stop_grace = std::chrono::milliseconds(0),
                                                       .stop_poll = std::chrono::milliseconds(1)}) {
        auto process = std::make_unique<FakeChild>();
        child = process.get();
        component = std::make_shared<NativeComponent>(queue, "12345", std::move(exports), std::move(process), timings);
    }
    // What the writer would have taken so far, leaving the queue empty.
    std::vector<json> drain() {
        std::vector<json> out;
        while (auto line = queue->try_receive()) out.push_back(json::parse(*line));
        return out;
    }
};

// Where frames went.
struct RecordingRoutes {
    std::mutex mutex;
    std::vector<std::pair<std::string, wire::Packet>> direct;  // taken by the direct path
    std::vector<wire::Packet> queued;                          // handed to the server link
    bool direct_takes = true;
    std::uint64_t delay_ms = 40;

    RoomRoutes routes() {
        return {.send_via_peer =
                    [this](std::string_view peer, const wire::Packet& packet) {
                        std::lock_guard lock(mutex);
                        if (direct_takes) direct.emplace_back(std::string(peer), packet);
                        return direct_takes;
                    },
                .enqueue_packet =
                    [this](wire::Packet packet) {
                        std::lock_guard lock(mutex);
                        queued.push_back(std::move(packet));
                        return true;
                    },
                .link_queue_delay_ms = [this] { return delay_ms; }};
    }
};

// Services with recorders; the wall clock stands still until a test moves it.
struct ServiceRig {
    base::RecordingEventSink events;
    RecordingRoutes routes;
    base::ScriptedRandom random;
    std::shared_ptr<platform::FakeWebWindow> window = std::make_shared<platform::FakeWebWindow>();
    bool window_present = true;
    std::map<std::string, std::string> env{{"HOME", "/home/tester"}};
    std::atomic<std::int64_t> now_ms{1'700'000'000'000};
    std::shared_ptr<ComponentServices> services;

    explicit ServiceRig(ComponentTimings timings = {}) {
        services = std::make_shared<ComponentServices>(ComponentServices{
            .events = events,
            .random = random,
            .routes = routes.routes(),
            .main_window = [this]() -> std::shared_ptr<platform::WebWindow> {
                return window_present ? window : nullptr;
            },
            .env = [this](const char* name) -> std::optional<std::string> {
                const auto it = env.find(name);
                if (it == env.end()) return std::nullopt;
                return it->second;
            },
            .wall_clock_ms = [this] { return now_ms.load(); },
            .timings = timings});
    }
    // Reader threads hold the services only while they handle a line; once none does, none can
    // reach the recorders above any more.
    ~ServiceRig() {
        std::weak_ptr<ComponentServices> held = services;
        services.reset();
        platform::eventually([&] { return held.expired(); });
    }
    ServiceRig(const ServiceRig&) = delete;
    ServiceRig& operator=(const ServiceRig&) = delete;
};

// Runs one "extensionCall" to its end on a runtime of its own.
inline CallOutcome call_component(download::ComponentSlot& slot, json request) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, extension_call(slot, std::move(request)), boost::asio::use_future);
    io.run();
    return done.get();
}

}  // namespace vexa::extensions::testing
