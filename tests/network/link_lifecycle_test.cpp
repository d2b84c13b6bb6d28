// Starting, replacing and stopping links against the local room server: what the page sees and
// what the server sees.
#include <gtest/gtest.h>

#include <latch>

#include "network/bridge.hpp"
#include "network/link_texts.hpp"
#include "room_server_suite.hpp"

namespace vexa::network::testing {
namespace {

wire::Packet request(int id) {
    const std::string control = "op:101\nrequestId:q" + std::to_string(id) + "\n";
    return wire::make_packet(wire::KIND_REQUEST, control, wire::bytes_of("{}"));
}

wire::Packet droppable(std::string_view max_age) {
    const std::string control = "discard:1\nmaxAgeMs:" + std::string(max_age) + "\n";
    return wire::make_packet(wire::KIND_PEER, control, wire::bytes_of("d"));
}

// A resolver that answers the server's loopback address once the test lets it.
struct HeldResolver {
    std::shared_ptr<std::latch> release = std::make_shared<std::latch>(1);
    std::shared_ptr<std::atomic<bool>> asked = std::make_shared<std::atomic<bool>>(false);
    Resolver resolver() const {
        return [release = release, asked = asked](const std::string&, std::uint16_t port) {
            *asked = true;
            release->wait();
            return ResolveAnswer{.failed = false, .endpoints = {{boost::asio::ip::make_address("127.0.0.1"), port}}};
        };
    }
};

class LinkLifecycleTest : public RoomServerSuite {
protected:
    static LinkSettings named(const std::string& transport) {
        auto s = settings(transport);
        s.host = "room.test";  // resolved by the test's resolver
        return s;
    }
};

TEST_F(LinkLifecycleTest, FramesQueuedBeforeTheSessionGoOutReliableFirstAndInOrder) {
    HeldResolver resolver;
    // The queues age frames by this clock alone, so only the test decides which frames are too old.
    platform::FakeClock clock;
    LinkHarness harness({}, resolver.resolver(), clock);
    const auto from = server().mark();
    harness.connect(named("TCP"));

    EXPECT_EQ(link_queue_delay_ms(harness.link()), 0u);
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(enqueue_packet(harness.link(), request(i))) << i;
    EXPECT_FALSE(enqueue_packet(harness.link(), request(64))) << "the 65th reliable frame";
    ASSERT_TRUE(enqueue_packet(harness.link(), droppable("1000")));
    for (int i = 1; i < 8; ++i) ASSERT_TRUE(enqueue_packet(harness.link(), droppable("1")));
    EXPECT_FALSE(enqueue_packet(harness.link(), droppable("1"))) << "the 9th droppable frame";
    EXPECT_EQ(link_queue_delay_ms(harness.link()), 160u);

    clock.advance(5ms);  // the 1 ms frames are now too old
    resolver.release->count_down();
    ASSERT_TRUE(server().wait_for({{"event", "frame"}, {"kind", wire::KIND_PEER}}, from));
    const auto frames = server().matching({{"event", "frame"}}, from);
    ASSERT_EQ(frames.size(), 65u);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(frames[i].at("counter"), i + 1);
        EXPECT_EQ(frames[i].at("control"), "op:101\nrequestId:q" + std::to_string(i) + "\n");
    }
    EXPECT_EQ(frames[64].at("control"), "discard:1\nmaxAgeMs:1000\n");
    EXPECT_EQ(link_queue_delay_ms(harness.link()), 0u);
}

TEST_F(LinkLifecycleTest, ASecondConnectReplacesTheFirstLinkSilently) {
    LinkHarness harness;
    const auto from = server().mark();
    const int first = confirmed(harness, settings("TCP"), from);
    const auto second_from = server().mark();
    harness.connect(settings("HTTP"));
    const auto phase = server().wait_for({{"event", "phase"}, {"phase", "confirmed"}}, second_from);
    ASSERT_TRUE(phase);
    const int second = phase->at("conn");
    ASSERT_TRUE(harness.wait_packets(2));

    const auto end = server().wait_for({{"event", "end"}, {"conn", first}}, from);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->at("orderly"), true);
    ASSERT_TRUE(enqueue_packet(harness.link(), request(1)));
    EXPECT_TRUE(server().wait_for({{"event", "frame"}, {"conn", second}}, second_from));
    EXPECT_TRUE(server().matching({{"event", "frame"}, {"conn", first}}, from).empty());
    EXPECT_TRUE(harness.of_type("closed").empty());
    EXPECT_EQ(harness.statuses().size(), 4u);
}

// The limit of the step a case stops in. Short enough to wait out, long enough that a loaded
// machine still disconnects before it runs out.
constexpr auto STEP_LIMIT = 1s;

// Waits out a step's limit counted from `step_seen` (an instant after the step started): a link
// task that still ran would have reported by then.
void wait_out_step_limit(std::chrono::steady_clock::time_point step_seen) {
    std::this_thread::sleep_until(step_seen + STEP_LIMIT + 500ms);
}

TEST_F(LinkLifecycleTest, DisconnectInAnyPhaseReportsNothingMore) {
    struct Case {
        const char* name;
        const char* transport;
        nlohmann::json faults;
        nlohmann::json reached;  // the server event that shows the phase was reached
        LinkTimings timings;     // the limit of the silenced step is short, to show it no longer reports
    };
    // In the session the server sends no pongs, so that the heartbeat would end a session that
    // was still running, and nothing else reaches the page.
    const LinkTimings short_heartbeat{.heartbeat_interval = 200ms, .heartbeat_timeout = STEP_LIMIT};
    const Case cases[] = {
        {"handshake", "TCP", {{"silence", "hello"}}, {{"event", "phase"}, {"phase", "hello"}}, {.handshake = STEP_LIMIT}},
        {"confirmation", "TCP", {{"silence", "identity"}}, {{"event", "phase"}, {"phase", "identity"}}, {.identity = STEP_LIMIT}},
        {"session", "TCP", {{"noPongs", true}}, {{"event", "phase"}, {"phase", "confirmed"}}, short_heartbeat},
        {"WebSocket confirmation", "HTTP", {{"silence", "identity"}}, {{"event", "phase"}, {"phase", "identity"}},
         {.identity = STEP_LIMIT}},
        {"WebSocket session", "HTTPS", {{"noPongs", true}}, {{"event", "phase"}, {"phase", "confirmed"}}, short_heartbeat},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server().reset_faults();
        server().set_faults(c.faults);
        LinkHarness harness(c.timings);
        const auto from = server().mark();
        harness.connect(settings(c.transport));
        const auto reached = server().wait_for(c.reached, from);
        ASSERT_TRUE(reached);
        // A confirmed link's last event is the server's reply reaching the page.
        if (c.reached.at("phase") == "confirmed") {
            ASSERT_TRUE(harness.wait_packets(1));
        }
        const auto step_seen = std::chrono::steady_clock::now();
        const auto before = harness.mark();
        bridge_disconnect(harness.link());
        EXPECT_TRUE(server().wait_for({{"event", "end"}, {"conn", reached->at("conn")}}, from));
        wait_out_step_limit(step_seen);
        EXPECT_EQ(harness.mark(), before);
    }
}

TEST_F(LinkLifecycleTest, DisconnectWhileResolvingReportsNothing) {
    HeldResolver resolver;
    LinkHarness harness({.resolve = STEP_LIMIT}, resolver.resolver());
    harness.connect(named("TCP"));
    ASSERT_TRUE(LinkHarness::wait_until([&] { return resolver.asked->load(); }));
    const auto step_seen = std::chrono::steady_clock::now();
    const auto before = harness.mark();
    bridge_disconnect(harness.link());
    resolver.release->count_down();
    wait_out_step_limit(step_seen);
    EXPECT_EQ(harness.mark(), before);
    EXPECT_FALSE(enqueue_packet(harness.link(), request(1)));
}

TEST_F(LinkLifecycleTest, ALinkThatEndedLeavesACleanStateForTheNext) {
    server().set_faults({{"identityReply", "refuse"}});
    LinkHarness harness;
    harness.connect(settings("TCP"));
    ASSERT_EQ(harness.wait_closed(), std::string(link_text::identity_refused));
    EXPECT_FALSE(enqueue_packet(harness.link(), request(1)));

    server().reset_faults();
    const auto from = server().mark();
    const int conn = confirmed(harness, settings("TCP"), from);
    ASSERT_TRUE(enqueue_packet(harness.link(), request(2)));
    EXPECT_TRUE(server().wait_for({{"event", "frame"}, {"conn", conn}}, from));
    EXPECT_EQ(harness.of_type("closed").size(), 1u);
}

}  // namespace
}  // namespace vexa::network::testing
