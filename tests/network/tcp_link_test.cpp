// The TCP link against the local room server: handshake, confirmation, session and their failures.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "network/bridge.hpp"
#include "network/link_texts.hpp"
#include "room_server_suite.hpp"

namespace vexa::network::testing {
namespace {

// Handshake failures end with this prefix followed by the reader's own text, so the handshake
// cases below append their specific cause to it.
const std::string HANDSHAKE_FAILED = std::string(link_text::handshake_failed_prefix);
// The two statuses a TCP link reports before its session, in this order. A link that cannot
// connect reports only the first, as the refused-port test checks.
const std::vector<std::string> TCP_STATUSES = {std::string(link_text::connecting), std::string(link_text::tcp_handshaking)};

// Builds a request frame with the given control lines and a JSON body that defaults to an empty
// object. The server answers each request with a response frame, which the tests wait for as the
// page's next packet.
wire::Packet request(std::string_view control, std::string_view body = "{}") {
    return wire::make_packet(wire::KIND_REQUEST, control, wire::bytes_of(body));
}

// Pins the carrier to the TCP listener, so a test only passes the harness and the server mark that
// its events are counted from.
class TcpLinkTest : public RoomServerSuite {
protected:
    static LinkSettings settings() { return RoomServerSuite::settings("TCP"); }
    static int confirmed(LinkHarness& harness, std::size_t from) { return RoomServerSuite::confirmed(harness, settings(), from); }
};

// One full run: the identity reply arrives as the page's first packet, one request gets one
// response, and a disconnect ends the server's side in order without any report to the page.
TEST_F(TcpLinkTest, ConfirmsThenCarriesSealedFramesAndStopsWithAnOrderlyEnd) {
    LinkHarness harness;
    const auto from = server().mark();
    const int conn = confirmed(harness, from);

    // Packet 0 is the identity reply that confirmed() already waited for; ok:1 in its control is
    // what makes it an acceptance.
    const auto reply = harness.packets().at(0);
    EXPECT_EQ(reply.kind, wire::KIND_IDENTITY_REPLY);
    EXPECT_EQ(wire::text_of(reply.control), "ok:1\n");
    EXPECT_EQ(harness.statuses(), TCP_STATUSES);
    // The server logs the identity the link sent with the connection's identity phase; here it is
    // an empty JSON object.
    EXPECT_EQ(server().matching({{"event", "phase"}, {"phase", "identity"}, {"conn", conn}}, from).at(0).at("identity"), "{}");

    // The first session frame carries counter 1: counter 0 sealed the identity.
    ASSERT_TRUE(enqueue_packet(harness.link(), request("op:101\nrequestId:r1\n")));
    const auto frame = server().wait_for({{"event", "frame"}, {"conn", conn}}, from);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->at("counter"), 1);
    EXPECT_EQ(frame->at("kind"), wire::KIND_REQUEST);
    ASSERT_TRUE(harness.wait_packets(2));
    EXPECT_EQ(harness.packets().at(1).kind, wire::KIND_RESPONSE);

    // Marks the page's events before stopping, so that a status or closed event caused by the stop
    // would show up as a changed mark.
    const auto before_stop = harness.mark();
    EXPECT_EQ(bridge_disconnect(harness.link()), nlohmann::json(true));
    const auto end = server().wait_for({{"event", "end"}, {"conn", conn}}, from);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->at("orderly"), true);
    EXPECT_EQ(harness.mark(), before_stop) << "no status and no closed event after disconnect";
    // After a stop the link has no queues, so a new frame is refused rather than buffered.
    EXPECT_FALSE(enqueue_packet(harness.link(), request("op:101\nrequestId:r2\n")));
}

// One way the server breaks the handshake or the confirmation: the switches it sets, the exact
// closed text the page must get, and how many packets reach the page before it.
struct FailureCase {
    const char* name;
    nlohmann::json faults;
    std::string reason;
    int delivered;  // "packet" events before the end
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class TcpHandshakeFailure : public TcpLinkTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TcpHandshakeFailure, EndsWithItsTextInExactlyOneClosedEvent) {
    const auto& c = GetParam();
    server().set_faults(c.faults);
    LinkHarness harness;
    harness.connect(settings());
    ASSERT_EQ(harness.wait_closed(), c.reason);
    EXPECT_EQ(harness.of_type("closed").size(), 1u);
    EXPECT_EQ(harness.statuses(), TCP_STATUSES);
    // Only a reply that opens cleanly but says no reaches the page (delivered 1). A reply that
    // fails to open, or that repeats a route, is never delivered.
    EXPECT_EQ(harness.of_type("packet").size(), static_cast<std::size_t>(c.delivered));
    EXPECT_FALSE(enqueue_packet(harness.link(), request("op:101\n"))) << "the ended link has no queues";
}

// Cases follow the steps in order: the server hello (closed, malformed, sealed, short, key off the
// curve), then the identity reply (closed, refused, without ok, wrong kind, repeated), and last
// the reply's sealing (plain, tampered, counter skipped). Each case's name becomes the test's
// suffix.
INSTANTIATE_TEST_SUITE_P(
    Faults, TcpHandshakeFailure,
    ::testing::Values(
        FailureCase{"ClosedInsteadOfServerHello", {{"close", "hello"}}, HANDSHAKE_FAILED + "读取失败", 0},
        FailureCase{"ServerHelloWithControl", {{"serverHello", "controlLine"}}, HANDSHAKE_FAILED + "SERVER_HELLO无效", 0},
        FailureCase{"ServerHelloOfKind4", {{"serverHello", "wrongKind"}}, HANDSHAKE_FAILED + "SERVER_HELLO无效", 0},
        FailureCase{"SealedServerHello", {{"serverHello", "sealedFlag"}}, HANDSHAKE_FAILED + "Encrypted frame", 0},
        FailureCase{"ServerHelloOf32Bytes", {{"serverHello", "shortBody"}}, HANDSHAKE_FAILED + "Invalid server key", 0},
        FailureCase{"KeyOffTheCurve", {{"serverHello", "notOnCurve"}}, HANDSHAKE_FAILED + "Invalid P256 key", 0},
        FailureCase{"ClosedBeforeConfirming", {{"close", "identity"}}, "服务端身份确认中断：读取失败", 0},
        FailureCase{"Refused", {{"identityReply", "refuse"}}, std::string(link_text::identity_refused), 1},
        FailureCase{"ReplyWithoutOk", {{"identityReply", "noOk"}}, std::string(link_text::identity_refused), 1},
        FailureCase{"ResponseInsteadOfReply", {{"identityReply", "wrongKind"}}, std::string(link_text::identity_refused), 1},
        FailureCase{"ReplyRepeatsOk", {{"identityReply", "repeatedRoute"}}, "Duplicate route", 0},
        FailureCase{"PlainReply", {{"nextFrame", "plain"}}, "Cipher mismatch", 0},
        FailureCase{"TamperedReply", {{"nextFrame", "tampered"}}, "Authentication failed", 0},
        FailureCase{"ReplyWithCounter1", {{"nextFrame", "skipCounter"}}, "Replay", 0}),
    [](const auto& info) { return info.param.name; });

// The server pushes kind 64 with relay control lines; the page gets it as a peer packet with its
// body intact, right after the identity reply.
TEST_F(TcpLinkTest, PongsAndRelayedFramesReachThePage) {
    LinkHarness harness;
    const int conn = confirmed(harness, server().mark());
    server().command({{"cmd", "push"}, {"conn", conn}, {"kind", 64}, {"control", "roomId:r\nfrom:x\n"}, {"body", "hi"}});
    ASSERT_TRUE(harness.wait_packets(2));
    const auto relayed = harness.packets().at(1);
    EXPECT_EQ(relayed.kind, wire::KIND_PEER);
    EXPECT_EQ(wire::text_of(relayed.body), "hi");
}

// Binds an ephemeral loopback port and closes it again, so a connect to it is refused. The link
// then stops after the connecting status alone.
TEST_F(TcpLinkTest, RefusedPortGivesTheRefusedText) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto unused = probe.local_endpoint().port();
    probe.close();

    LinkHarness harness;
    harness.connect({"127.0.0.1", unused, "TCP"});
    EXPECT_EQ(harness.wait_closed(), std::string(link_text::connection_refused));
    EXPECT_EQ(harness.statuses(), std::vector<std::string>{std::string(link_text::connecting)});
}

}  // namespace
}  // namespace vexa::network::testing
