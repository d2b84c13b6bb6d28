#pragma once
// A component service in memory that records what the bridge asks of it, and a whole state for
// tests: the real server link on a runtime that only runs when a test runs it, the real UDP
// endpoint over an in-memory socket, an HTTP client that answers from a script, and the real
// saves and downloads in a temporary folder.
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "main/app_state.hpp"
#include "main/native_call.hpp"
#include "main/state_events.hpp"
#include "platform/fake_http_client.hpp"
#include "platform/fake_web_shell.hpp"
#include "platform/temp_dir.hpp"
#include "udp/testing/endpoint_rig.hpp"

namespace vexa::main {

class FakeComponentHost final : public ComponentHost {
public:
    void notify_window(bool foreground, double scale) override {
        std::lock_guard lock(mutex);
        notices.emplace_back(foreground, scale);
    }
    void stop_active() override {
        if (during_stop) during_stop();
        std::lock_guard lock(mutex);
        ++stops;
    }
    std::expected<nlohmann::json, std::string> activate(const nlohmann::json& args) override { return record("activate", args); }
    boost::asio::awaitable<std::expected<nlohmann::json, std::string>> call(nlohmann::json request) override {
        co_return record("call", request);
    }

    std::mutex mutex;
    std::vector<std::pair<bool, double>> notices;
    std::vector<std::pair<std::string, nlohmann::json>> requests;
    int stops = 0;
    std::function<void()> during_stop;  // runs as the component is stopped

private:
    std::expected<nlohmann::json, std::string> record(std::string what, const nlohmann::json& value) {
        std::lock_guard lock(mutex);
        requests.emplace_back(what, value);
        return nlohmann::json{{"did", what}};
    }
};

inline constexpr std::string_view TEST_TOKEN = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// A complete state: a main window on our page, every service present.
struct TestState {
    std::shared_ptr<platform::FakeWebShell> shell = std::make_shared<platform::FakeWebShell>();
    std::shared_ptr<platform::FakeWebWindow> window = shell->add_window("main");
    std::shared_ptr<FakeComponentHost> component = std::make_shared<FakeComponentHost>();
    std::shared_ptr<platform::FakeHttpClient> http = std::make_shared<platform::FakeHttpClient>();
    platform::TempDir files;  // the configuration directory ("config") and the save key
    std::shared_ptr<platform::FakeSessionLock> session_lock = std::make_shared<platform::FakeSessionLock>();
    std::shared_ptr<base::RecordingEventSink> events = std::make_shared<base::RecordingEventSink>();
    std::map<std::string, std::string> env;
    platform::FakeClock clock;
    udp::testing::EndpointRig udp{clock, udp::testing::v4_address(10, 0, 0, 1, 4000)};
    // The link's runtime and blocking pool; its tasks move only while a test runs it. Declared
    // before the state: a link's strand must not outlive it.
    boost::asio::io_context link_io;
    // The host and port of each name lookup a link task asked for; every lookup fails.
    std::vector<std::pair<std::string, std::uint16_t>> lookups;
    std::shared_ptr<AppState> state = std::make_shared<AppState>();

    explicit TestState(std::filesystem::path settings_path = {}) {
        state->app = shell;
        state->bridge_token = std::string(TEST_TOKEN);
        state->settings_path = std::move(settings_path);
        state->settings = default_settings();
        state->link = make_with_state_events<network::LinkState>(state, [this](base::EventSink& sink) {
            return network::LinkServices{.io = link_io.get_executor(),
                                         .blocking = link_io.get_executor(),
                                         .events = sink,
                                         .random = platform::system_random(),
                                         .clock = clock,
                                         .resolve = [this](const std::string& host, std::uint16_t port) {
                                             lookups.emplace_back(host, port);
                                             return network::ResolveAnswer{.failed = true, .endpoints = {}};
                                         }};
        });
        state->udp.store(udp.shared());
        state->components = component;
        std::filesystem::create_directories(files / "config");
        state->component_slot = std::make_shared<download::ComponentSlot>(files / "config");
        state->secure_store = std::make_shared<extensions::SecureStore>(
            files / "config", extensions::SaveProtection(files / "data" / "save.key", platform::system_random()));
        state->http = http;
        state->session_lock = session_lock;
        state->events = events;
        state->env = [this](const char* name) -> std::optional<std::string> {
            const auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
    }
};

// Whether the link takes a frame now: only a started link that was not stopped has queues.
inline bool link_running(AppState& state) {
    return network::enqueue_packet(*state.link, wire::make_packet(wire::KIND_PING, "", wire::Bytes(8)));
}

// The peers the UDP endpoint holds, and one more opened as "openPeer" would.
inline std::size_t open_peers(TestState& t) { return t.udp.endpoint().lock_table()->size(); }
inline void open_a_peer(TestState& t) {
    const auto pair = udp::testing::peer_pair(t.udp.address(), udp::testing::v4_address(10, 0, 0, 2, 4000));
    if (!udp::open_peer(t.udp.endpoint(), pair.a)) throw std::runtime_error("peer refused");
}

// Starts a link as "connect" would; it stays queued until a test runs the link's runtime.
inline void start_a_link(TestState& t) { network::start_link(t.state->link, {"rooms.example", 7000, "TCP"}, nlohmann::json::object()); }

// One page call from `caller`, run to its end.
inline NativeCallResult run_call(TestState& t, std::string method, nlohmann::json args = nlohmann::json::array(),
                                 std::string token = std::string(TEST_TOKEN),
                                 std::shared_ptr<platform::WebWindow> caller = nullptr) {
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(
        io, native_call(caller ? caller : t.window, t.state, {std::move(method), std::move(args), std::move(token)}),
        boost::asio::use_future);
    io.run();
    return result.get();
}

}  // namespace vexa::main
