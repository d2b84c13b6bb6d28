// What both carriers share once confirmed: session faults, the heartbeat, the send limit; and the
// limits of the steps before the session.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "network/link_texts.hpp"
#include "room_server_suite.hpp"

namespace vexa::network::testing {
namespace {

class LinkSessionTest : public RoomServerSuite {};

TEST_F(LinkSessionTest, SessionFailuresEndWithTheReaderText) {
    struct Case {
        const char* transport;
        nlohmann::json line;  // what the server does after confirming
        std::string reason;
    };
    const Case cases[] = {
        {"TCP", {{"cmd", "push"}, {"mutation", "badMagic"}}, std::string(link_text::tcp_receive_interrupted)},
        {"TCP", {{"cmd", "push"}, {"mutation", "skipCounter"}}, "Replay"},
        {"TCP", {{"cmd", "push"}, {"mutation", "tampered"}}, "Authentication failed"},
        {"TCP", {{"cmd", "kick"}}, std::string(link_text::tcp_receive_interrupted)},
        {"HTTP", {{"cmd", "push"}, {"mutation", "sealed"}}, "Encrypted frame"},
        // The largest sealed frame a header allows still reaches the codec whole.
        {"HTTP",
         {{"cmd", "push"}, {"mutation", "sealed"}, {"control", "k:" + std::string(4093, 'a') + "\n"},
          {"body", std::string(65536, 'b')}},
         "Encrypted frame"},
        {"HTTP", {{"cmd", "push"}, {"mutation", "twoFrames"}}, "Truncated frame"},
        {"HTTP", {{"cmd", "kick"}}, std::string(link_text::websocket_closed)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.transport) + " " + c.line.dump());
        LinkHarness harness;
        const int conn = confirmed(harness, settings(c.transport), server().mark());
        auto line = c.line;
        line["conn"] = conn;
        server().command(line);
        EXPECT_EQ(harness.wait_closed(), c.reason);
        EXPECT_EQ(harness.of_type("closed").size(), 1u);
    }
}

// Time windows: only the limit a case is about is short, so that it is crossed quickly.

TEST_F(LinkSessionTest, ASilentServerEndsTheStepItIsSilentInOnTime) {
    struct Case {
        const char* transport;
        const char* silence;
        LinkTimings timings;
        std::string_view reason;
    };
    const Case cases[] = {
        {"TCP", "hello", {.handshake = 300ms}, link_text::handshake_timeout},
        {"TCP", "identity", {.identity = 300ms}, link_text::tcp_identity_timeout},
        {"HTTPS", "accept", {.handshake = 300ms}, link_text::websocket_handshake_timeout},
        {"HTTPS", "identity", {.identity = 300ms}, link_text::websocket_identity_timeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.transport) + " " + c.silence);
        server().set_faults({{"silence", c.silence}});
        LinkHarness harness(c.timings);
        harness.connect(settings(c.transport));
        EXPECT_EQ(harness.wait_closed(), std::string(c.reason));
        EXPECT_EQ(harness.of_type("closed").size(), 1u);
    }
}

TEST_F(LinkSessionTest, AServerThatStopsReadingEndsTheLinkAtTheSendLimit) {
    const wire::Packet large = wire::make_packet(wire::KIND_PEER, "roomId:r\nto:x\n", wire::Bytes(60000, 0x41));
    for (const char* transport : {"TCP", "HTTP"}) {
        SCOPED_TRACE(transport);
        server().set_faults({{"stopReading", true}});
        LinkHarness harness(LinkTimings{.send = 300ms});
        confirmed(harness, settings(transport), server().mark());
        // Large frames until the socket buffers are full and one write cannot finish.
        ASSERT_TRUE(LinkHarness::wait_until([&] {
            while (enqueue_packet(harness.link(), large)) {
            }
            return !harness.of_type("closed").empty();
        }, 20s));
        EXPECT_EQ(harness.wait_closed(), std::string(link_text::send_timeout));
    }
}

TEST_F(LinkSessionTest, WithoutPongsTheThirdTickEndsTheSession) {
    server().set_faults({{"noPongs", true}});
    LinkHarness harness(SHORT_HEARTBEAT);
    const auto from = server().mark();
    const int conn = confirmed(harness, settings("TCP"), from);
    EXPECT_EQ(harness.wait_closed(), std::string(link_text::heartbeat_timeout));
    // Two ticks sent pings; the third found the server silent for longer than the limit. A tick
    // taken late on a loaded machine may already find the silence too long, so at most two.
    const auto end = server().wait_for({{"event", "end"}, {"conn", conn}}, from);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->at("orderly"), true);
    EXPECT_LE(server().matching({{"event", "frame"}, {"conn", conn}, {"kind", wire::KIND_PING}}, from).size(), 2u);
}

std::size_t pongs_of(const LinkHarness& harness) {
    const auto packets = harness.packets();
    return std::count_if(packets.begin(), packets.end(), [](const auto& p) { return p.kind == wire::KIND_PONG; });
}

TEST_F(LinkSessionTest, PongsKeepTheSessionAlive) {
    LinkHarness harness({.heartbeat_interval = 100ms, .heartbeat_timeout = 2s});
    const auto from = server().mark();
    confirmed(harness, settings("TCP"), from);
    // Pongs of ticks that span more than the silence limit: 30 ticks take at least 3 s.
    ASSERT_TRUE(LinkHarness::wait_until([&] { return pongs_of(harness) >= 30 || !harness.of_type("closed").empty(); }, 60s));
    EXPECT_TRUE(harness.of_type("closed").empty());
    EXPECT_GE(pongs_of(harness), 30u);
}

TEST_F(LinkSessionTest, IdentityRepliesKeepASessionWithoutPongsAlive) {
    server().set_faults({{"noPongs", true}});
    // Long enough that one reply's round through the server fits in it on a loaded machine.
    constexpr auto limit = 3s;
    LinkHarness harness({.heartbeat_interval = 100ms, .heartbeat_timeout = limit});
    const auto from = server().mark();
    const int conn = confirmed(harness, settings("HTTP"), from);
    // Identity replies, each once the one before reached the page, for well past the limit.
    const auto started = std::chrono::steady_clock::now();
    std::size_t replies = 1;
    while (std::chrono::steady_clock::now() - started < limit + 1s && harness.of_type("closed").empty()) {
        server().command({{"cmd", "push"}, {"conn", conn}, {"kind", wire::KIND_IDENTITY_REPLY}, {"control", "ok:1\n"}});
        ASSERT_TRUE(harness.wait_packets(++replies)) << "repeated replies reach the page too";
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(harness.of_type("closed").empty());
    // Then silence: the heartbeat ends it.
    EXPECT_EQ(harness.wait_closed(), std::string(link_text::heartbeat_timeout));
}

// The one run with the real limits: no pongs end the session about 15 s after the confirmation.
TEST_F(LinkSessionTest, RealTimeHeartbeatEndsASilentSessionAfterFifteenSeconds) {
    server().set_faults({{"noPongs", true}});
    LinkHarness harness;
    const auto from = server().mark();
    // The session starts after this instant, so its end comes at least 15 s after it.
    const auto connecting_at = std::chrono::steady_clock::now();
    const int conn = confirmed(harness, settings("TCP"), from);
    ASSERT_EQ(harness.wait_closed(40s), std::string(link_text::heartbeat_timeout));
    EXPECT_GE(std::chrono::steady_clock::now() - connecting_at, 15s);
    EXPECT_EQ(server().matching({{"event", "frame"}, {"conn", conn}, {"kind", wire::KIND_PING}}, from).size(), 2u);
}

}  // namespace
}  // namespace vexa::network::testing
