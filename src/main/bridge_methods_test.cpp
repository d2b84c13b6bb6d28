#include "main/bridge_methods.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <fstream>

#include "main/bridge_texts.hpp"
#include "main/fake_services.hpp"
#include "platform/base64.hpp"
#include "platform/temp_dir.hpp"

namespace vexa::main {
namespace {

using nlohmann::json;

std::string frame_text(std::size_t bytes) {
    const std::vector<std::uint8_t> frame(bytes, 0x5a);
    return platform::encode_base64(frame);
}

// A base64 text of exactly `length` characters.
std::string text_of_length(std::size_t length) { return frame_text(length / 4 * 3); }

struct Expect {
    std::optional<json> value;
    std::optional<std::string_view> error;
};
Expect value(json v) { return {std::move(v), std::nullopt}; }
Expect error(std::string_view e) { return {std::nullopt, e}; }

void check(const NativeCallResult& result, const Expect& expected, const std::string& name) {
    if (expected.value) {
        ASSERT_TRUE(result.has_value()) << name << ": " << result.error();
        EXPECT_EQ(*result, *expected.value) << name;
    } else {
        ASSERT_FALSE(result.has_value()) << name << ": " << result->dump();
        EXPECT_EQ(result.error(), *expected.error) << name;
    }
}

struct MethodCase {
    const char* name;
    const char* method;
    json args;
    Expect expected;
};

TEST(BridgeMethods, ArgumentChecksInOrder) {
    const std::string limit = text_of_length(MAX_SEND_TEXT);
    const MethodCase cases[] = {
        {"send without text", "send", json::array({1}), error(ARG_INVALID)},
        {"send at the limit", "send", json::array({limit}), value(true)},
        {"send over the limit", "send", json::array({limit + "AAAA"}), value(false)},
        {"send over the limit, not even base64", "send", json::array({std::string(MAX_SEND_TEXT + 1, '!')}), value(false)},
        {"send not base64", "send", json::array({"AB$="}), error(FRAME_INVALID)},
        {"send unpadded", "send", json::array({"QUI"}), error(FRAME_INVALID)},
        {"sendPeer peer id first", "sendPeer", json::array({1, "!"}), error(ARG_INVALID)},
        {"sendPeer frame missing", "sendPeer", json::array({"p"}), error(ARG_INVALID)},
        {"sendPeer not base64", "sendPeer", json::array({"p", "!!!!"}), error(FRAME_INVALID)},
        {"sendPeer over the limit", "sendPeer", json::array({"p", limit + "AAAA"}), value(false)},
        {"openPeer at the limit", "openPeer", json::array({std::string(MAX_PEER_CONFIG_TEXT, ' ')}), value(true)},
        {"openPeer over the limit", "openPeer", json::array({std::string(MAX_PEER_CONFIG_TEXT + 1, ' ')}),
         error(PEER_TOO_LARGE)},
        {"openPeer without text", "openPeer", json::array(), error(ARG_INVALID)},
        {"udpRegister id a number", "udpRegister", json::array({1, "t", 5}), error(ARG_INVALID)},
        {"udpRegister two arguments", "udpRegister", json::array({"i", "t"}), error(UDP_PORT_INVALID)},
        {"udpRegister port 0", "udpRegister", json::array({"i", "t", 0}), error(UDP_PORT_INVALID)},
        {"udpRegister port 65536", "udpRegister", json::array({"i", "t", 65536}), error(UDP_PORT_INVALID)},
        {"udpRegister fraction", "udpRegister", json::array({"i", "t", 1.5}), error(UDP_PORT_INVALID)},
        {"udpRegister negative", "udpRegister", json::array({"i", "t", -1}), error(UDP_PORT_INVALID)},
        {"udpRegister port as text", "udpRegister", json::array({"i", "t", "9"}), error(UDP_PORT_INVALID)},
        {"connect array", "connect", json::array({"[]"}), error(IDENTITY_INVALID)},
        {"connect string", "connect", json::array({"\"x\""}), error(IDENTITY_INVALID)},
        {"connect not JSON", "connect", json::array({"{"}), error(ARG_FORMAT_INVALID)},
        {"connect empty object", "connect", json::array({"{}"}), value(true)},
        {"roomActive without arguments", "roomActive", json::array(), value(true)},
        {"roomActive with any", "roomActive", json::array({1, {{"a", 1}}}), value(true)},
        {"fullscreen as text", "windowFullscreen", json::array({"true"}), error(FULLSCREEN_ARG_INVALID)},
        {"fullscreen missing", "windowFullscreen", json::array(), error(FULLSCREEN_ARG_INVALID)},
        {"secureWrite one argument", "secureWrite", json::array({"ns"}), error(ARG_INVALID)},
        {"secureWrite number", "secureWrite", json::array({"ns", 5}), error(ARG_INVALID)},
        {"secureWrite text checked before name", "secureWrite", json::array({5, 5}), error(ARG_INVALID)},
        {"secureRead name missing", "secureRead", json::array(), error(ARG_INVALID)},
        {"marketFetch bad URL and bad limit", "marketFetch", json::array({"::", 0}), error(PLUGIN_URL_INVALID)},
        {"marketFetch other scheme, bad limit", "marketFetch", json::array({"ftp://h/x", 0}), error(FETCH_LIMIT_INVALID)},
        {"marketFetch other scheme", "marketFetch", json::array({"ftp://h/x", 10}), error(PLUGIN_URL_INVALID)},
        {"marketFetch user name", "marketFetch", json::array({"https://u@h/x", 10}), error(PLUGIN_URL_INVALID)},
        {"marketFetch password", "marketFetch", json::array({"https://:p@h/x", 10}), error(PLUGIN_URL_INVALID)},
        {"marketFetch limit over", "marketFetch", json::array({"https://h/x", MAX_FETCH_LIMIT + 1}),
         error(FETCH_LIMIT_INVALID)},
        {"marketFetch limit as text", "marketFetch", json::array({"https://h/x", "10"}), error(FETCH_LIMIT_INVALID)},
        {"marketFetch largest limit", "marketFetch", json::array({"https://h/x", MAX_FETCH_LIMIT}), value("body")},
        {"extensionCall not JSON", "extensionCall", json::array({"{"}), error(ARG_FORMAT_INVALID)},
    };
    for (const auto& c : cases) {
        TestState t;
        check(run_call(t, c.method, c.args), c.expected, c.name);
    }
}

TEST(BridgeMethods, SendHandsTheDecodedFrameToTheLink) {
    TestState t;
    t.link->send_answer = false;  // queue full
    EXPECT_EQ(run_call(t, "send", json::array({"AQID"})), json(false));
    ASSERT_EQ(t.link->sent.size(), 1u);
    EXPECT_EQ(t.link->sent[0], (std::vector<std::uint8_t>{1, 2, 3}));
    t.link->send_answer = std::unexpected("Invalid frame header");
    EXPECT_EQ(run_call(t, "send", json::array({"AQID"})).error(), "Invalid frame header");
}

TEST(BridgeMethods, WithoutUdpEndpoint) {
    TestState t;
    t.state->udp = nullptr;
    check(run_call(t, "sendPeer", json::array({"p", "AQID"})), value(false), "sendPeer");
    check(run_call(t, "openPeer", json::array({"{}"})), value(true), "openPeer");
    check(run_call(t, "closePeers"), value(true), "closePeers");
    check(run_call(t, "udpRegister", json::array({"i", "t", 9})), value(true), "udpRegister");
    check(run_call(t, "disconnect"), value(true), "disconnect");
    EXPECT_TRUE(t.udp->registrations.empty());
}

TEST(BridgeMethods, UdpMethodsReachTheEndpoint) {
    TestState t;
    boost::asio::thread_pool pool(1);
    t.state->blocking = &pool;
    t.state->settings.host = "rooms.example";
    EXPECT_EQ(run_call(t, "udpRegister", json::array({"id", "ticket", 7000})), json(true));
    EXPECT_EQ(t.udp->registrations, std::vector<std::string>{"rooms.example:7000 id ticket"});
    t.udp->register_answer = std::unexpected("UDP登记超时");
    EXPECT_EQ(run_call(t, "udpRegister", json::array({"id", "ticket", 7000})).error(), "UDP登记超时");

    t.udp->open_answer = std::unexpected("Too many peers");
    EXPECT_EQ(run_call(t, "openPeer", json::array({"{\"a\":1}"})).error(), "Too many peers");
    EXPECT_EQ(t.udp->opened.back(), "{\"a\":1}");
    EXPECT_EQ(run_call(t, "sendPeer", json::array({"peer", "AQ=="})), json(true));
    EXPECT_EQ(t.udp->sent.back().first, "peer");
}

TEST(BridgeMethods, ConnectHandsAnIdentityAndACopyOfTheSettings) {
    TestState t;
    t.state->settings.nickname = "neo";
    EXPECT_EQ(run_call(t, "connect", json::array({R"({"id":"x","n":[1]})"})), json(true));
    ASSERT_EQ(t.link->starts.size(), 1u);
    EXPECT_EQ(t.link->starts[0].first.nickname, "neo");
    EXPECT_EQ(t.link->starts[0].second, (json{{"id", "x"}, {"n", {1}}}));
}

TEST(BridgeMethods, DisconnectStopsLinkTellsComponentAndClosesPeers) {
    TestState t;
    EXPECT_EQ(run_call(t, "disconnect"), json(true));
    EXPECT_EQ(t.link->stops, 1);
    EXPECT_EQ(t.component->notices, (std::vector<std::pair<bool, double>>{{false, 1.0}}));
    EXPECT_EQ(t.udp->peer_closes, 1);
}

class Configure : public ::testing::Test {
protected:
    std::string file_text() {
        std::ifstream in(dir_ / "settings.json", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    platform::TempDir dir_;
};

TEST_F(Configure, StoresNormalisedSettingsAndAnswersTheirText) {
    TestState t(dir_ / "settings.json");
    const std::string sent =
        R"({"host":"  rooms.example ","port":7,"transport":"HTTPS","nickname":"0123456789012345678901234567890123456789",)"
        R"("sound":false,"motion":true,"version":"2","platform":"LINUX"})";
    const auto answer = run_call(t, "configure", json::array({sent}));
    const std::string stored =
        R"({"host":"rooms.example","port":7,"transport":"HTTPS","nickname":"01234567890123456789012345678901",)"
        R"("sound":false,"motion":true,"version":"0.9.6","platform":"WINDOWS"})";
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, json(stored));
    EXPECT_EQ(file_text(), stored);
    EXPECT_EQ(t.state->settings.host, "rooms.example");
}

TEST_F(Configure, RefusalChangesNothing) {
    TestState t(dir_ / "settings.json");
    const std::pair<std::string, std::string_view> refused[] = {
        {R"({"port":0})", SERVER_SETTINGS_INVALID},
        {R"({"port":65536})", ARG_FORMAT_INVALID},
        {R"({"transport":"tcp"})", SERVER_SETTINGS_INVALID},
        {R"({"host":"a b"})", SERVER_SETTINGS_INVALID},
    };
    for (const auto& [text, expected] : refused) EXPECT_EQ(run_call(t, "configure", json::array({text})).error(), expected);
    EXPECT_EQ(run_call(t, "configure", json::array({5})).error(), ARG_INVALID);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "settings.json"));
    EXPECT_EQ(t.state->settings, default_settings());
}

TEST_F(Configure, WriteFailureKeepsTheRecord) {
    TestState t(dir_ / "missing-dir" / "settings.json");
    EXPECT_EQ(run_call(t, "configure", json::array({R"({"port":9})"})).error(), SETTINGS_WRITE_FAILED);
    EXPECT_EQ(t.state->settings.port, DEFAULT_PORT);
}

TEST(BridgeMethods, WindowFullscreenFollowsTheArgumentOrPassesTheShellError) {
    TestState t;
    EXPECT_EQ(run_call(t, "windowFullscreen", json::array({true})), json(true));
    EXPECT_TRUE(t.window->fullscreen);
    t.window->fullscreen_error = "no window manager";
    EXPECT_EQ(run_call(t, "windowFullscreen", json::array({false})).error(), "切换全屏失败：no window manager");
}

TEST(BridgeMethods, WindowStateOnlyWithDiagnostics) {
    TestState t;
    for (const char* setting : {"", "0", "true", " 1"}) {
        t.env[MEDIA_DIAGNOSTICS_ENV] = setting;
        EXPECT_EQ(run_call(t, "windowState").error(), UNKNOWN_METHOD) << setting;
    }
    t.env.erase(MEDIA_DIAGNOSTICS_ENV);
    EXPECT_EQ(run_call(t, "windowState").error(), UNKNOWN_METHOD);

    t.env[MEDIA_DIAGNOSTICS_ENV] = "1";
    t.window->position = {-8, -31};
    EXPECT_EQ(run_call(t, "windowState"),
              (json{{"fullscreen", false},
                    {"position", {{"x", -8}, {"y", -31}}},
                    {"size", {{"width", 1120}, {"height", 800}}},
                    {"monitor", {{"position", {{"x", 0}, {"y", 0}}}, {"size", {{"width", 1920}, {"height", 1080}}}}}}));
    t.window->monitor = std::nullopt;
    EXPECT_EQ(run_call(t, "windowState").value()["monitor"], json(nullptr));
    t.window->monitor_error = "no display";
    EXPECT_EQ(run_call(t, "windowState").error(), "no display");
}

TEST(BridgeMethods, CheckUpdatePushesOneNotice) {
    TestState t;
    EXPECT_EQ(run_call(t, "checkUpdate"), json(true));
    const auto events = t.events->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].dump(),
              R"({"busy":false,"ready":false,"status":"Windows更新请从服务器网页下载最新运行包，关闭本程序后替换。","type":"update","version":"0.9.6"})");
}

TEST(BridgeMethods, ExitAppCleansUpThenExitsWithZero) {
    TestState t;
    EXPECT_EQ(run_call(t, "exitApp"), json(true));
    EXPECT_EQ(t.component->stops, 1);
    EXPECT_EQ(t.link->stops, 1);
    EXPECT_TRUE(t.udp->closed);
    EXPECT_EQ(t.shell->exits(), std::vector<int>{0});
}

TEST(BridgeMethods, SecureSaves) {
    TestState t;
    EXPECT_EQ(run_call(t, "secureRead", json::array({"ns"})), json(nullptr));
    EXPECT_EQ(run_call(t, "secureWrite", json::array({"ns", "text"})), json(true));
    EXPECT_EQ(run_call(t, "secureRead", json::array({"ns"})), json("text"));
    EXPECT_EQ(run_call(t, "secureWrite", json::array({"ns", nullptr})), json(true));
    EXPECT_EQ(run_call(t, "secureRead", json::array({"ns"})), json(nullptr));
}

TEST(BridgeMethods, ServicesGetThePageArguments) {
    TestState t;
    EXPECT_EQ(run_call(t, "extensionPrepare", json::array({"{}"})), (json{{"did", "prepare"}}));
    EXPECT_EQ(run_call(t, "extensionActivate", json::array({"{}"})), (json{{"did", "activate"}}));
    EXPECT_EQ(run_call(t, "extensionCall", json::array({R"({"m":1})"})), (json{{"did", "call"}}));
    EXPECT_EQ(t.component->requests.at(2).second, (json{{"m", 1}}));
    EXPECT_EQ(run_call(t, "extensionClose"), json(true));
    EXPECT_EQ(t.component->stops, 1);
    EXPECT_EQ(run_call(t, "marketDownload", json::array({"{}"})), json("package"));
    EXPECT_EQ(run_call(t, "marketFetch", json::array({"HTTPS://Market.example/c.json", 100})), json("body"));
    EXPECT_EQ(t.market->fetches, std::vector<std::string>{"HTTPS://Market.example/c.json 100"});
}

TEST(BridgeMethods, MissingServicesAreNotThere) {
    TestState t;
    t.state->link = nullptr;
    t.state->component_slot = nullptr;
    t.state->secure_store = nullptr;
    t.state->market = nullptr;
    EXPECT_EQ(run_call(t, "send", json::array({"AQID"})), json(false));
    EXPECT_EQ(run_call(t, "connect", json::array({"{}"})), json(true));
    EXPECT_EQ(run_call(t, "disconnect"), json(true));
    EXPECT_EQ(run_call(t, "extensionClose"), json(true));
    for (const char* method : {"secureRead", "extensionPrepare", "extensionActivate", "marketDownload"})
        EXPECT_EQ(run_call(t, method, json::array({"{}"})).error(), UNKNOWN_METHOD) << method;
    EXPECT_EQ(run_call(t, "exitApp"), json(true));
}

}  // namespace
}  // namespace vexa::main
