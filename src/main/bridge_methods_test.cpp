/*
 * Tests the page-bridge methods end to end. Each call goes through native_call with the test token
 * on a TestState, and the test then checks the answer, the recorded events, the fakes and the
 * files. Most tests use run_call, which drives one call to its end on a private io_context. The
 * link's own tasks stay queued on link_io until a test runs it. Table tests build a fresh state
 * for each row, so no row sees an earlier call's effects. The download test instead spawns calls
 * on one shared runtime thread with a one-thread blocking pool, to show that a waiting download
 * holds no thread.
 */
#include "main/bridge_methods.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "download/download_texts.hpp"
#include "download/market_fetch.hpp"
#include "main/bridge_texts.hpp"
#include "main/fake_services.hpp"
#include "wire/sha256.hpp"
#include "base/base64.hpp"
#include "platform/temp_dir.hpp"
#include "wire/frame.hpp"
#include "wire/frame_text.hpp"

namespace vexa::main {
namespace {

using nlohmann::json;
namespace text = download::text;

// The base64 text of `bytes` copies of one byte value. Its length is 4 characters for every
// started group of 3 bytes, so 3 bytes give 4 characters and 6 bytes give 8.
std::string frame_text(std::size_t bytes) {
    const std::vector<std::uint8_t> frame(bytes, 0x5a);
    return base::encode_base64(frame);
}

// A base64 text of exactly `length` characters.
std::string text_of_length(std::size_t length) { return frame_text(length / 4 * 3); }

// An expected answer. The two helpers below set exactly one side, and check tests `value` first,
// so a row that sets neither would read an empty error.
struct Expect {
    std::optional<json> value;
    std::optional<std::string_view> error;
};
Expect value(json v) { return {std::move(v), std::nullopt}; }
Expect error(std::string_view e) { return {std::nullopt, e}; }

// The ASSERTs return from this helper only, not from the calling test. They stop it before
// `*result` or `result.error()` is read on the wrong alternative, and print the other side so a
// wrong kind of answer shows its content.
void check(const NativeCallResult& result, const Expect& expected, const std::string& name) {
    if (expected.value) {
        ASSERT_TRUE(result.has_value()) << name << ": " << result.error();
        EXPECT_EQ(*result, *expected.value) << name;
    } else {
        ASSERT_FALSE(result.has_value()) << name << ": " << result->dump();
        EXPECT_EQ(result.error(), *expected.error) << name;
    }
}

// One row of a table test: a label for failure messages, the method name as the page sends it, its
// argument array, and the answer expected.
struct MethodCase {
    const char* name;
    const char* method;
    json args;
    Expect expected;
};

// The peer configuration the page passes to "openPeer", optionally padded with blanks to `size`.
std::string peer_config_text(std::size_t size = 0) {
    const auto config = udp::testing::peer_pair(udp::testing::v4_address(10, 0, 0, 1, 4000),
                                                udp::testing::v4_address(10, 0, 0, 2, 4000))
                            .a;
    std::string text = json{{"peerId", config.peer_id},
                            {"context", config.context},
                            {"master", config.master},
                            {"initiator", config.initiator},
                            {"candidates", json::array({{{"ip", "10.0.0.2"}, {"port", 4000}}})}}
                           .dump();
    // Trailing spaces keep the JSON valid while making the text exactly `size` characters, so 8192
    // sits at the "openPeer" limit and 8193 is one over. A text that is already longer is left as
    // it is.
    if (size > text.size()) text.resize(size, ' ');
    return text;
}

std::string ping_frame_text() {
    // A well-formed ping packet with an empty second field and 8 payload bytes, framed and then
    // base64 encoded. `.value()` throws if framing fails, so a broken encoder stops the test here.
    return base::encode_base64(wire::encode_frame(wire::make_packet(wire::KIND_PING, "", wire::Bytes(8, 1))).value());
}

// Each row fixes which check wins when several could fail. A send text over MAX_SEND_TEXT answers
// false before any base64 check, but one at the limit is decoded and then fails at the frame
// header. For "marketFetch", "::" fails the URL before the bad limit is seen, yet "ftp" with limit
// 0 fails the limit first, so the scheme is checked after the limit.
TEST(BridgeMethods, ArgumentChecksInOrder) {
    // Text of MAX_SEND_TEXT characters made of one repeated byte, so it decodes as base64 but is
    // not a valid frame.
    const std::string limit = text_of_length(wire::MAX_SEND_TEXT);
    const MethodCase cases[] = {
        {"send without text", "send", json::array({1}), error(ARG_INVALID)},
        {"send at the limit is decoded", "send", json::array({limit}), error("Invalid frame header")},
        {"send over the limit", "send", json::array({limit + "AAAA"}), value(false)},
        {"send over the limit, not even base64", "send", json::array({std::string(wire::MAX_SEND_TEXT + 1, '!')}),
         value(false)},
        {"send not base64", "send", json::array({"AB$="}), error("报文无效")},
        {"send unpadded", "send", json::array({"QUI"}), error("报文无效")},
        {"sendPeer peer id first", "sendPeer", json::array({1, "!"}), error(ARG_INVALID)},
        {"sendPeer frame missing", "sendPeer", json::array({"p"}), error(ARG_INVALID)},
        {"sendPeer not base64", "sendPeer", json::array({"p", "!!!!"}), error("报文无效")},
        {"sendPeer over the limit", "sendPeer", json::array({"p", limit + "AAAA"}), value(false)},
        {"openPeer at the limit", "openPeer", json::array({peer_config_text(8192)}), value(true)},
        {"openPeer over the limit", "openPeer", json::array({peer_config_text(8193)}), error("Peer过大")},
        {"openPeer no record", "openPeer", json::array({"{}"}), error(ARG_FORMAT_INVALID)},
        {"openPeer without text", "openPeer", json::array(), error(ARG_INVALID)},
        {"udpRegister id a number", "udpRegister", json::array({1, "t", 5}), error(ARG_INVALID)},
        {"udpRegister two arguments", "udpRegister", json::array({"i", "t"}), error("UDP端口无效")},
        {"udpRegister port 0", "udpRegister", json::array({"i", "t", 0}), error("UDP端口无效")},
        {"udpRegister port 65536", "udpRegister", json::array({"i", "t", 65536}), error("UDP端口无效")},
        {"udpRegister fraction", "udpRegister", json::array({"i", "t", 1.5}), error("UDP端口无效")},
        {"udpRegister negative", "udpRegister", json::array({"i", "t", -1}), error("UDP端口无效")},
        {"udpRegister port as text", "udpRegister", json::array({"i", "t", "9"}), error("UDP端口无效")},
        {"connect array", "connect", json::array({"[]"}), error("身份无效")},
        {"connect string", "connect", json::array({"\"x\""}), error("身份无效")},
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
        {"marketFetch address missing", "marketFetch", json::array(), error(ARG_INVALID)},
        {"marketFetch bad URL and bad limit", "marketFetch", json::array({"::", 0}), error(text::URL_INVALID)},
        {"marketFetch other scheme, bad limit", "marketFetch", json::array({"ftp://h/x", 0}), error(text::FETCH_LIMIT_INVALID)},
        {"marketFetch other scheme", "marketFetch", json::array({"ftp://h/x", 10}), error(text::URL_INVALID)},
        {"marketFetch limit over", "marketFetch", json::array({"https://h/x", download::MAX_FETCH_LIMIT + 1}),
         error(text::FETCH_LIMIT_INVALID)},
        {"marketFetch largest limit goes out", "marketFetch", json::array({"https://h/x", download::MAX_FETCH_LIMIT}),
         error(text::MARKET_CONNECT_FAILED)},
        {"marketDownload missing", "marketDownload", json::array(), error(ARG_INVALID)},
        {"marketDownload not a text", "marketDownload", json::array({json::object()}), error(ARG_INVALID)},
        {"marketDownload no record", "marketDownload", json::array({"{}"}), error(ARG_FORMAT_INVALID)},
        {"marketDownload bad record", "marketDownload", json::array({R"(["u","h"])"}), error(ARG_FORMAT_INVALID)},
        {"marketDownload bad hash", "marketDownload", json::array({R"(["http://m/p","h",1])"}),
         error(text::MANIFEST_INVALID)},
        {"extensionPrepare missing", "extensionPrepare", json::array(), error(ARG_INVALID)},
        {"extensionPrepare no record", "extensionPrepare", json::array({"{}"}), error(ARG_FORMAT_INVALID)},
        {"extensionPrepare api 2", "extensionPrepare", json::array({R"([2,"exe",")" + std::string(64, 'a') + R"(",1,{}])"}),
         error(download::DESCRIPTOR_INVALID)},
        {"extensionPrepare no url", "extensionPrepare", json::array({R"([1,"exe",")" + std::string(64, 'a') + R"(",1,{}])"}),
         error(text::URL_INVALID)},
        {"extensionCall not JSON", "extensionCall", json::array({"{"}), error(ARG_FORMAT_INVALID)},
    };
    // A new TestState per row keeps a started link or an opened peer from one row out of the next.
    for (const auto& c : cases) {
        TestState t;
        check(run_call(t, c.method, c.args), c.expected, c.name);
    }
}

// "send" answers false rather than an error when no link runs. "connect" with an empty record
// starts one, so the same frame is queued, and "disconnect" brings back the false answer.
TEST(BridgeMethods, SendQueuesOnTheRunningLinkOnly) {
    TestState t;
    EXPECT_EQ(run_call(t, "send", json::array({ping_frame_text()})), json(false)) << "no link yet";
    EXPECT_EQ(run_call(t, "connect", json::array({"{}"})), json(true));
    EXPECT_EQ(run_call(t, "send", json::array({ping_frame_text()})), json(true));
    EXPECT_EQ(run_call(t, "disconnect"), json(true));
    EXPECT_EQ(run_call(t, "send", json::array({ping_frame_text()})), json(false));
}

TEST(BridgeMethods, WithoutUdpEndpointArgumentsAreStillCheckedFirst) {
    TestState t;
    // Clearing the UDP endpoint must not change the argument errors. Good calls answer false or
    // true without effect, and the last two checks confirm that no peer was opened and nothing was
    // sent.
    t.state->udp.store(nullptr);
    const MethodCase cases[] = {
        {"sendPeer a good frame", "sendPeer", json::array({"p", ping_frame_text()}), value(false)},
        {"sendPeer not base64", "sendPeer", json::array({"p", "!!!!"}), error("报文无效")},
        {"openPeer a good record", "openPeer", json::array({peer_config_text()}), value(true)},
        {"openPeer no record", "openPeer", json::array({"{}"}), error(ARG_FORMAT_INVALID)},
        {"openPeer over the limit", "openPeer", json::array({peer_config_text(8193)}), error("Peer过大")},
        {"closePeers", "closePeers", json::array(), value(true)},
        {"udpRegister", "udpRegister", json::array({"i", "t", 9}), value(true)},
        {"udpRegister port 0", "udpRegister", json::array({"i", "t", 0}), error("UDP端口无效")},
        {"disconnect", "disconnect", json::array(), value(true)},
    };
    for (const auto& c : cases) check(run_call(t, c.method, c.args), c.expected, c.name);
    EXPECT_EQ(open_peers(t), 0u);
    EXPECT_TRUE(t.udp.socket().sent().empty());
}

// The one-thread pool serves as the blocking pool for the host lookup. The host is a literal IPv4
// address, so the registration goes straight to it on the given port.
TEST(BridgeMethods, UdpMethodsReachTheEndpoint) {
    TestState t;
    boost::asio::thread_pool pool(1);
    t.state->blocking = &pool;
    t.state->settings.host = "192.0.2.7";
    const std::string id(32, 'a');
    // A registration id of two characters is refused with the endpoint's own text, while the
    // 32-character one below is accepted.
    EXPECT_EQ(run_call(t, "udpRegister", json::array({"id", "ticket", 7000})), std::unexpected("Invalid registration"));
    EXPECT_EQ(run_call(t, "udpRegister", json::array({id, "ticket", 7000})), json(true));
    // Exactly one datagram is sent, addressed to the configured host on the port the page passed.
    const auto sent = t.udp.socket().sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, udp::testing::v4_address(192, 0, 2, 7, 7000));
    // A host name that does not resolve ends the call with the lookup error text, not with an
    // argument error.
    t.state->settings.host = "nowhere.example";
    EXPECT_EQ(run_call(t, "udpRegister", json::array({id, "ticket", 7000})), std::unexpected("地址解析失败"));

    EXPECT_EQ(run_call(t, "openPeer", json::array({peer_config_text()})), json(true));
    EXPECT_EQ(open_peers(t), 1u);
    const std::string peer = json::parse(peer_config_text())["peerId"];
    EXPECT_EQ(run_call(t, "sendPeer", json::array({peer, ping_frame_text()})), json(false)) << "the peer is not ready";
    // This record parses but is refused by the endpoint itself, so the answer is "Invalid peer"
    // rather than ARG_FORMAT_INVALID.
    EXPECT_EQ(run_call(t, "openPeer", json::array({R"({"peerId":"x","context":"y","master":"","initiator":true,"candidates":[]})"})),
              std::unexpected("Invalid peer"));
    EXPECT_EQ(run_call(t, "closePeers"), json(true));
    EXPECT_EQ(open_peers(t), 0u);
}

// "connect" takes host and port from the settings at the moment of the call. Running link_io
// afterwards makes the link's lookup happen. TestState's resolver records it and always fails, so
// the link reports one "closed" event.
TEST(BridgeMethods, ConnectStartsALinkWithTheSettingsOfThatMoment) {
    TestState t;
    t.state->settings.host = "rooms.example";
    t.state->settings.port = 7000;
    EXPECT_EQ(run_call(t, "connect", json::array({R"({"id":"x","n":[1]})"})), json(true));
    t.state->settings.host = "later.example";  // a "configure" after the start reaches the next link only
    t.link_io.run();
    EXPECT_EQ(t.lookups, (std::vector<std::pair<std::string, std::uint16_t>>{{"rooms.example", 7000}}));
    // The link's events reach the page through the state.
    const auto closed = t.events->of_type("closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]["reason"], "服务端地址解析失败，请检查 DNS 或服务器地址");
}

// "disconnect" stops the link, tells the component the window went to the background at scale 1.0,
// and closes every peer. Running link_io afterwards proves that the stopped link sends nothing
// more.
TEST(BridgeMethods, DisconnectStopsLinkTellsComponentAndClosesPeers) {
    TestState t;
    ASSERT_EQ(run_call(t, "connect", json::array({"{}"})), json(true));
    ASSERT_EQ(run_call(t, "openPeer", json::array({peer_config_text()})), json(true));
    EXPECT_EQ(run_call(t, "disconnect"), json(true));
    EXPECT_FALSE(link_running(*t.state));
    EXPECT_EQ(t.component->notices, (std::vector<std::pair<bool, double>>{{false, 1.0}}));
    EXPECT_EQ(open_peers(t), 0u);
    t.link_io.run();
    EXPECT_TRUE(t.events->of_type("closed").empty()) << "a stopped link reports nothing";
}

// Gives each test its own temporary folder, so the settings file can be inspected. file_text reads
// the whole file as bytes and returns an empty text when there is no file.
class Configure : public ::testing::Test {
protected:
    std::string file_text() {
        std::ifstream in(dir_ / "settings.json", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    platform::TempDir dir_;
};

// The stored record shows the normalising. The host is trimmed, the 40-character nickname is cut
// to 32, and "version" and "platform" take the program's own values whatever the page sent. The
// answer is that same text as a JSON string, and the file holds exactly those bytes.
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

// Port 65536 fails while the record is read (ARG_FORMAT_INVALID), but port 0 passes reading and
// fails the settings check. After every refusal there is still no file and the settings still
// equal the defaults.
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

// The parent folder does not exist, so the write fails. The in-memory port stays at its default,
// which shows the settings change only after a successful write.
TEST_F(Configure, WriteFailureKeepsTheRecord) {
    TestState t(dir_ / "missing-dir" / "settings.json");
    EXPECT_EQ(run_call(t, "configure", json::array({R"({"port":9})"})).error(), SETTINGS_WRITE_FAILED);
    EXPECT_EQ(t.state->settings.port, DEFAULT_PORT);
}

// The shell's error text is passed through behind FULLSCREEN_FAILED_PREFIX.
TEST(BridgeMethods, WindowFullscreenFollowsTheArgumentOrPassesTheShellError) {
    TestState t;
    EXPECT_EQ(run_call(t, "windowFullscreen", json::array({true})), json(true));
    EXPECT_TRUE(t.window->fullscreen);
    t.window->fullscreen_error = "no window manager";
    EXPECT_EQ(run_call(t, "windowFullscreen", json::array({false})).error(), "切换全屏失败：no window manager");
}

// "windowState" exists only when the variable is exactly "1". Empty, "0", "true", " 1" and an
// absent variable all answer UNKNOWN_METHOD. A negative window position passes through unchanged,
// a missing monitor becomes null, and a monitor error is returned with no prefix.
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

// "checkUpdate" answers true and pushes exactly one "update" event. dump() writes the keys in
// sorted order, so comparing against a fixed text is stable.
TEST(BridgeMethods, CheckUpdatePushesOneNotice) {
    TestState t;
    EXPECT_EQ(run_call(t, "checkUpdate"), json(true));
    const auto events = t.events->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].dump(),
              R"({"busy":false,"ready":false,"status":"Windows更新请从服务器网页下载最新运行包，关闭本程序后替换。","type":"update","version":"0.9.6"})");
}

// "exitApp" stops the component once, stops the link, closes the UDP endpoint, drops every peer,
// and asks the shell to exit with code 0.
TEST(BridgeMethods, ExitAppCleansUpThenExitsWithZero) {
    TestState t;
    ASSERT_EQ(run_call(t, "connect", json::array({"{}"})), json(true));
    ASSERT_EQ(run_call(t, "openPeer", json::array({peer_config_text()})), json(true));
    EXPECT_EQ(run_call(t, "exitApp"), json(true));
    EXPECT_EQ(t.component->stops, 1);
    EXPECT_FALSE(link_running(*t.state));
    EXPECT_TRUE(t.udp.endpoint().closed());
    EXPECT_EQ(open_peers(t), 0u);
    EXPECT_EQ(t.shell->exits(), std::vector<int>{0});
}

// Reading a namespace never written answers null. A JSON object is stored as its text, a
// non-object text and a namespace containing "/" are refused, and writing null removes the save so
// the next read is null again.
TEST(BridgeMethods, SecureSaves) {
    TestState t;
    EXPECT_EQ(run_call(t, "secureRead", json::array({"ns"})), json(nullptr));
    EXPECT_EQ(run_call(t, "secureWrite", json::array({"ns", R"({"gold":3})"})), json(true));
    EXPECT_EQ(run_call(t, "secureRead", json::array({"ns"})), json(R"({"gold":3})"));
    EXPECT_EQ(run_call(t, "secureWrite", json::array({"ns", "[]"})).error(), extensions::save_text::NOT_AN_OBJECT);
    EXPECT_EQ(run_call(t, "secureRead", json::array({"a/b"})).error(), extensions::save_text::NAMESPACE_INVALID);
    EXPECT_EQ(run_call(t, "secureWrite", json::array({"ns", nullptr})), json(true));
    EXPECT_EQ(run_call(t, "secureRead", json::array({"ns"})), json(nullptr));
}

// A file as the market serves it, and its record as the page passes it.
struct MarketFile {
    std::string bytes;
    // It is declared after `bytes`, so when a MarketFile is made from its bytes alone, the hash is
    // computed from those bytes.
    std::string sha256 = wire::sha256_hex(wire::bytes_of(bytes));
    // A 200 answer with a Content-Length equal to the body, sent as one chunk. `before_chunk`, if
    // given, runs before a chunk is delivered and lets a test hold a download in mid-transfer.
    platform::FakeHttpClient::Exchange answer(std::function<void(std::size_t)> before_chunk = {}) const {
        return {platform::FakeHttpClient::head(200, {{"Content-Length", std::to_string(bytes.size())}}), {bytes}, false,
                std::move(before_chunk)};
    }
    // The "marketDownload" argument: one text holding the url, hash and size record.
    json artifact(std::string_view url) const { return json::array({json{{"url", url}, {"sha256", sha256}, {"size", bytes.size()}}.dump()}); }
    // The "extensionPrepare" argument: an API-1 descriptor array of kind "exe", hash, size, an
    // object and the url, in that order, passed as one JSON text.
    json descriptor(std::string_view url) const {
        return json::array({json::array({1, "exe", sha256, bytes.size(), {{"ping", ""}}, url}).dump()});
    }
};

// "marketDownload" answers the body text and emits a "pluginDownload" progress event with the byte
// counts. "extensionPrepare" stores the component as config/components/<sha256>.exe and marks it
// executable by its owner. "marketFetch" lowercases the scheme and host and drops the fragment
// before requesting, so the third request shows the normalised url.
TEST(BridgeMethods, MarketMethodsReachTheMarket) {
    TestState t;
    const MarketFile package{R"({"id":"chess"})"};
    t.http->answer(package.answer());
    EXPECT_EQ(run_call(t, "marketDownload", package.artifact("http://market.test/p.json")), json(package.bytes));
    EXPECT_EQ(t.events->of_type("pluginDownload").back(),
              (json{{"received", package.bytes.size()}, {"sha256", package.sha256}, {"total", package.bytes.size()},
                    {"type", "pluginDownload"}}));

    const MarketFile component{"\x7f" "ELF component"};
    t.http->answer(component.answer());
    EXPECT_EQ(run_call(t, "extensionPrepare", component.descriptor("http://market.test/c.exe")), json(R"({"ready":true})"));
    const auto exe = t.files / "config" / "components" / (component.sha256 + ".exe");
    ASSERT_TRUE(std::filesystem::exists(exe));
    EXPECT_NE(std::filesystem::status(exe).permissions() & std::filesystem::perms::owner_exec, std::filesystem::perms::none);

    t.http->answer({platform::FakeHttpClient::head(200), {"catalog"}, false, {}});
    EXPECT_EQ(run_call(t, "marketFetch", json::array({"HTTPS://Market.test/c.json#top", 100})), json("catalog"));
    const auto requests = t.http->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].url, "https://market.test/c.json");
}

TEST(BridgeMethods, DownloadsRunOneAfterTheOtherAndAWaitingOneHoldsNoThread) {
    TestState t;
    boost::asio::thread_pool pool(1);
    t.state->blocking = &pool;
    const MarketFile first{R"({"first":1})"};
    const MarketFile second{R"({"second":2})"};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The callback blocks the one blocking-pool thread until `release` is set, so the first
    // download stays in transfer.
    t.http->answer(first.answer([released](std::size_t) { released.wait(); }));
    t.http->answer(second.answer());

    boost::asio::io_context io;  // one thread runs every call
    auto work = boost::asio::make_work_guard(io);
    // The work guard keeps io.run() from returning while no call is queued. work.reset() at the
    // end lets it return, so the jthread can join when it is destroyed.
    std::jthread runner([&] { io.run(); });
    const auto call = [&](std::string method, json args) {
        return boost::asio::co_spawn(io, native_call(t.window, t.state, {std::move(method), std::move(args), std::string(TEST_TOKEN)}),
                                     boost::asio::use_future);
    };
    // Polls `met` for up to 30 seconds, yielding between tries, and returns its final value, so a
    // slow machine delays the test rather than failing it.
    const auto eventually = [](const std::function<bool()>& met) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!met() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
        return met();
    };
    auto one = call("marketDownload", first.artifact("http://market.test/1.json"));
    // Waiting for the first request before starting the second fixes which download holds the
    // lock.
    ASSERT_TRUE(eventually([&] { return t.http->requests().size() == 1; }));
    auto two = call("extensionPrepare", second.descriptor("http://market.test/2.exe"));
    // The second download waits on the download lock, not on a thread: the pool's only thread is
    // blocked inside the first download.
    ASSERT_TRUE(eventually([&] { return t.state->component_slot->download_lock.waiting() == 1; }));

    // The one runtime thread still answers other calls while a download runs and another waits.
    auto other = call("roomActive", json::array());
    ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(other.get(), json(true));
    EXPECT_EQ(t.http->requests().size(), 1u) << "the second download has not started";

    // Releasing the first download lets it finish. The second then takes the lock and sends its
    // request, and after both the lock is free.
    release.set_value();
    EXPECT_EQ(one.get(), json(first.bytes));
    EXPECT_EQ(two.get(), json(R"({"ready":true})"));
    const auto requests = t.http->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].url, "http://market.test/2.exe");
    EXPECT_FALSE(t.state->component_slot->download_lock.held());
    work.reset();
}

// Both methods hand the component the JSON parsed from the page's text. Entry 1 is the "call"
// request, since "activate" was recorded first. "extensionClose" stops the component once.
TEST(BridgeMethods, ComponentServiceGetsThePageArguments) {
    TestState t;
    EXPECT_EQ(run_call(t, "extensionActivate", json::array({"{}"})), (json{{"did", "activate"}}));
    EXPECT_EQ(run_call(t, "extensionCall", json::array({R"({"m":1})"})), (json{{"did", "call"}}));
    EXPECT_EQ(t.component->requests.at(1).second, (json{{"m", 1}}));
    EXPECT_EQ(run_call(t, "extensionClose"), json(true));
    EXPECT_EQ(t.component->stops, 1);
}

// Without a component host, "disconnect", "extensionClose" and "exitApp" still answer true.
// "extensionCall" reports COMPONENT_NOT_STARTED, but only after its argument is parsed. Without
// the save store or HTTP client, the methods that need them answer UNKNOWN_METHOD.
TEST(BridgeMethods, ServicesThatAreNotThere) {
    TestState t;
    t.state->components = nullptr;
    t.state->secure_store = nullptr;
    t.state->http = nullptr;
    EXPECT_EQ(run_call(t, "disconnect"), json(true));
    EXPECT_EQ(run_call(t, "extensionClose"), json(true));
    EXPECT_EQ(run_call(t, "extensionCall", json::array({"{}"})), std::unexpected("原生组件尚未启动"));
    EXPECT_EQ(run_call(t, "extensionCall", json::array({"{"})), std::unexpected(std::string(ARG_FORMAT_INVALID)));
    EXPECT_EQ(run_call(t, "secureRead", json::array({"ns"})).error(), UNKNOWN_METHOD);
    EXPECT_EQ(run_call(t, "extensionActivate", json::array({"{}"})).error(), UNKNOWN_METHOD);
    const MarketFile file{"x"};
    EXPECT_EQ(run_call(t, "marketDownload", file.artifact("http://m/p")).error(), UNKNOWN_METHOD);
    EXPECT_EQ(run_call(t, "extensionPrepare", file.descriptor("http://m/c")).error(), UNKNOWN_METHOD);
    EXPECT_EQ(run_call(t, "marketFetch", json::array({"http://m/c", 1})).error(), UNKNOWN_METHOD);
    EXPECT_EQ(run_call(t, "exitApp"), json(true));
}

}  // namespace
}  // namespace vexa::main
