#pragma once
// Services in memory that record what the bridge asks of them; for tests.
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "main/app_state.hpp"
#include "main/native_call.hpp"
#include "platform/fake_web_shell.hpp"

namespace vexa::main {

class FakeRoomLink final : public RoomLink {
public:
    std::expected<bool, std::string> send(std::span<const std::uint8_t> frame) override {
        std::lock_guard lock(mutex);
        sent.emplace_back(frame.begin(), frame.end());
        return send_answer;
    }
    void start(const Settings& settings, const nlohmann::json& identity) override {
        std::lock_guard lock(mutex);
        starts.emplace_back(settings, identity);
    }
    void stop() override {
        std::lock_guard lock(mutex);
        ++stops;
        calls.push_back("stop");
    }

    std::mutex mutex;
    std::expected<bool, std::string> send_answer = true;
    std::vector<std::vector<std::uint8_t>> sent;
    std::vector<std::pair<Settings, nlohmann::json>> starts;
    int stops = 0;
    std::vector<std::string> calls;
};

class FakeUdpEndpoint final : public UdpEndpoint {
public:
    std::expected<void, std::string> open_peer(std::string_view config_text) override {
        std::lock_guard lock(mutex);
        opened.emplace_back(config_text);
        return open_answer;
    }
    std::expected<bool, std::string> send_peer(std::string_view peer_id, std::span<const std::uint8_t> frame) override {
        std::lock_guard lock(mutex);
        sent.emplace_back(std::string(peer_id), std::vector<std::uint8_t>(frame.begin(), frame.end()));
        return true;
    }
    void close_peers() override {
        std::lock_guard lock(mutex);
        ++peer_closes;
    }
    std::expected<void, std::string> register_udp(std::string_view host, std::uint16_t port, std::string_view client_id,
                                                  std::string_view ticket) override {
        std::lock_guard lock(mutex);
        registrations.push_back(std::string(host) + ":" + std::to_string(port) + " " + std::string(client_id) + " " +
                                std::string(ticket));
        return register_answer;
    }
    void close() override {
        std::lock_guard lock(mutex);
        closed = true;
    }

    std::mutex mutex;
    std::expected<void, std::string> open_answer;
    std::expected<void, std::string> register_answer;
    std::vector<std::string> opened;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> sent;
    std::vector<std::string> registrations;
    int peer_closes = 0;
    bool closed = false;
};

class FakeComponentHost final : public ComponentHost {
public:
    void notify_window(bool foreground, double scale) override {
        std::lock_guard lock(mutex);
        notices.emplace_back(foreground, scale);
    }
    void stop_active() override {
        std::lock_guard lock(mutex);
        ++stops;
    }
    std::expected<nlohmann::json, std::string> prepare(const nlohmann::json& args) override { return record("prepare", args); }
    std::expected<nlohmann::json, std::string> activate(const nlohmann::json& args) override { return record("activate", args); }
    std::expected<nlohmann::json, std::string> call(const nlohmann::json& request) override { return record("call", request); }

    std::mutex mutex;
    std::vector<std::pair<bool, double>> notices;
    std::vector<std::pair<std::string, nlohmann::json>> requests;
    int stops = 0;

private:
    std::expected<nlohmann::json, std::string> record(std::string what, const nlohmann::json& value) {
        std::lock_guard lock(mutex);
        requests.emplace_back(what, value);
        return nlohmann::json{{"did", what}};
    }
};

class FakeSecureStore final : public SecureStore {
public:
    std::expected<std::optional<std::string>, std::string> read(std::string_view name) override {
        std::lock_guard lock(mutex);
        const auto it = saves.find(std::string(name));
        if (it == saves.end()) return std::optional<std::string>();
        return it->second;
    }
    std::expected<void, std::string> write(std::string_view name, std::optional<std::string_view> text) override {
        std::lock_guard lock(mutex);
        if (text) saves[std::string(name)] = std::string(*text);
        else saves.erase(std::string(name));
        changed.notify_all();
        return {};
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::string> saves;
};

class FakeMarket final : public Market {
public:
    std::expected<std::string, std::string> fetch(std::string_view url, std::uint64_t limit) override {
        std::lock_guard lock(mutex);
        fetches.push_back(std::string(url) + " " + std::to_string(limit));
        return std::string("body");
    }
    std::expected<std::string, std::string> download(const nlohmann::json&) override { return std::string("package"); }

    std::mutex mutex;
    std::vector<std::string> fetches;
};

inline constexpr std::string_view TEST_TOKEN = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// A complete state on fakes: a main window on our page, every service present.
struct TestState {
    std::shared_ptr<platform::FakeWebShell> shell = std::make_shared<platform::FakeWebShell>();
    std::shared_ptr<platform::FakeWebWindow> window = shell->add_window("main");
    std::shared_ptr<FakeRoomLink> link = std::make_shared<FakeRoomLink>();
    std::shared_ptr<FakeUdpEndpoint> udp = std::make_shared<FakeUdpEndpoint>();
    std::shared_ptr<FakeComponentHost> component = std::make_shared<FakeComponentHost>();
    std::shared_ptr<FakeSecureStore> saves = std::make_shared<FakeSecureStore>();
    std::shared_ptr<FakeMarket> market = std::make_shared<FakeMarket>();
    std::shared_ptr<platform::FakeSessionLock> session_lock = std::make_shared<platform::FakeSessionLock>();
    std::shared_ptr<platform::RecordingEventSink> events = std::make_shared<platform::RecordingEventSink>();
    std::map<std::string, std::string> env;
    std::shared_ptr<AppState> state = std::make_shared<AppState>();

    explicit TestState(std::filesystem::path settings_path = {}) {
        state->app = shell;
        state->bridge_token = std::string(TEST_TOKEN);
        state->settings_path = std::move(settings_path);
        state->settings = default_settings();
        state->link = link;
        state->udp = udp;
        state->component_slot = component;
        state->secure_store = saves;
        state->market = market;
        state->session_lock = session_lock;
        state->events = events;
        state->env = [this](const char* name) -> std::optional<std::string> {
            const auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
    }
};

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
