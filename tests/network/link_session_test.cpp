// What both carriers share once confirmed: session faults, the heartbeat, the send limit; and the
// limits of the steps before the session.
#include <gtest/gtest.h>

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
    // Two ticks sent pings; the third found the server silent for longer than the limit.
    const auto end = server().wait_for({{"event", "end"}, {"conn", conn}}, from);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->at("orderly"), true);
    EXPECT_EQ(server().matching({{"event", "frame"}, {"conn", conn}, {"kind", wire::KIND_PING}}, from).size(), 2u);
}

TEST_F(LinkSessionTest, PongsKeepTheSessionAlive) {
    LinkHarness harness({.heartbeat_interval = 100ms, .heartbeat_timeout = 600ms});
    const auto from = server().mark();
    const int conn = confirmed(harness, settings("TCP"), from);
    // Enough ticks to pass the silence limit several times over.
    ASSERT_TRUE(LinkHarness::wait_until([&] {
        return server().matching({{"event", "frame"}, {"conn", conn}, {"kind", wire::KIND_PING}}, from).size() >= 10;
    }));
    EXPECT_TRUE(harness.of_type("closed").empty());
    const auto pongs = harness.packets();
    EXPECT_GE(std::count_if(pongs.begin(), pongs.end(), [](const auto& p) { return p.kind == wire::KIND_PONG; }), 8);
}

TEST_F(LinkSessionTest, IdentityRepliesKeepASessionWithoutPongsAlive) {
    server().set_faults({{"noPongs", true}});
    LinkHarness harness(SHORT_HEARTBEAT);
    const auto from = server().mark();
    const int conn = confirmed(harness, settings("HTTP"), from);
    // Repeated identity replies for twice the silence limit: the session stays.
    for (int i = 0; i < 12; ++i) {
        server().command({{"cmd", "push"}, {"conn", conn}, {"kind", wire::KIND_IDENTITY_REPLY}, {"control", "ok:1\n"}});
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(harness.of_type("closed").empty());
    EXPECT_GE(harness.of_type("packet").size(), 13u) << "repeated replies reach the page too";
    // Then silence: the heartbeat ends it.
    EXPECT_EQ(harness.wait_closed(), std::string(link_text::heartbeat_timeout));
}

// The one run with the real limits: no pongs end the session about 15 s after the confirmation.
TEST_F(LinkSessionTest, RealTimeHeartbeatEndsASilentSessionAfterFifteenSeconds) {
    server().set_faults({{"noPongs", true}});
    LinkHarness harness;
    const auto from = server().mark();
    const int conn = confirmed(harness, settings("TCP"), from);
    const auto confirmed_at = std::chrono::steady_clock::now();
    ASSERT_EQ(harness.wait_closed(20s), std::string(link_text::heartbeat_timeout));
    const auto after = std::chrono::steady_clock::now() - confirmed_at;
    EXPECT_GE(after, 14s);
    EXPECT_EQ(server().matching({{"event", "frame"}, {"conn", conn}, {"kind", wire::KIND_PING}}, from).size(), 2u);
}

}  // namespace
}  // namespace vexa::network::testing
