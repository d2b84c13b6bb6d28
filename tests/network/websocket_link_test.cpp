// The WebSocket link (ws and wss) against the local room server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "network/bridge.hpp"
#include "network/link_texts.hpp"
#include "platform/loopback_http_server.hpp"
#include "platform/temp_dir.hpp"
#include "platform/test_pki.hpp"
#include "room_server_suite.hpp"

namespace vexa::network::testing {
namespace {

// The two statuses a WebSocket link reports before its session, in this order, for both ws and
// wss.
const std::vector<std::string> WS_STATUSES = {std::string(link_text::connecting), std::string(link_text::opening_websocket)};

// Builds a request frame with the given control lines and a JSON body that defaults to an empty
// object; the server answers it with a response frame.
wire::Packet request(std::string_view control, std::string_view body = "{}") {
    return wire::make_packet(wire::KIND_REQUEST, control, wire::bytes_of(body));
}

class WebSocketLinkTest : public RoomServerSuite {};

// Runs each test once per scheme, with the transport name as the parameter: HTTP reaches the ws
// endpoint and HTTPS the wss endpoint.
class WebSocketTransport : public WebSocketLinkTest, public ::testing::WithParamInterface<const char*> {};

// A full session on either scheme: the identity reply comes first, one request gets one response,
// and a disconnect ends the connection with nothing more reported to the page.
TEST_P(WebSocketTransport, ConfirmsThenCarriesPlainFramesUntilDisconnect) {
    LinkHarness harness;
    const auto from = server().mark();
    const int conn = confirmed(harness, settings(GetParam()), from);
    // The server logs which scheme it accepted for each connection; this shows that HTTPS really
    // went over TLS and HTTP did not.
    EXPECT_EQ(server().matching({{"event", "connection"}, {"conn", conn}}, from).at(0).at("transport"),
              std::string(GetParam()) == "HTTPS" ? "wss" : "ws");
    EXPECT_EQ(harness.statuses(), WS_STATUSES);
    const auto reply = harness.packets().at(0);
    EXPECT_EQ(reply.kind, wire::KIND_IDENTITY_REPLY);
    EXPECT_EQ(wire::text_of(reply.control), "ok:1\n");

    ASSERT_TRUE(enqueue_packet(harness.link(), request("op:101\nrequestId:r1\n")));
    ASSERT_TRUE(server().wait_for({{"event", "frame"}, {"conn", conn}, {"kind", wire::KIND_REQUEST}}, from));
    ASSERT_TRUE(harness.wait_packets(2));
    EXPECT_EQ(harness.packets().at(1).kind, wire::KIND_RESPONSE);

    // Marks the page's events before stopping, so that any status or closed event caused by the
    // stop would change the mark.
    const auto before_stop = harness.mark();
    EXPECT_EQ(bridge_disconnect(harness.link()), nlohmann::json(true));
    ASSERT_TRUE(server().wait_for({{"event", "end"}, {"conn", conn}}, from));
    EXPECT_EQ(harness.mark(), before_stop) << "no status and no closed event after disconnect";
}

INSTANTIATE_TEST_SUITE_P(Schemes, WebSocketTransport, ::testing::Values("HTTP", "HTTPS"));

// Only the host changes; the port stays the wss listener's, so both runs reach the same server and
// its certificate.
TEST_F(WebSocketLinkTest, TlsNamesTheServerByAddressOrByName) {
    // 127.0.0.1 is checked as an address (no server name sent), localhost as a name.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        LinkHarness harness;
        auto link_settings = settings("HTTPS");
        link_settings.host = host;
        // confirmed() fails the test unless the TLS handshake and its check of the server succeed.
        // Reaching confirmation for both hosts shows that the address form and the name form are
        // each accepted.
        confirmed(harness, link_settings, server().mark());
        EXPECT_TRUE(harness.of_type("closed").empty());
    }
}

TEST_F(WebSocketLinkTest, TextAndPingBeforeTheReplyAreSkipped) {
    // With wsNoise the server sends a text message and a ping before its identity reply. The link
    // must skip both, so the reply is still the page's first packet and nothing is closed.
    server().set_faults({{"wsNoise", true}});
    LinkHarness harness;
    const auto from = server().mark();
    confirmed(harness, settings("HTTP"), from);
    EXPECT_TRUE(server().wait_for({{"event", "sent"}, {"noise", {"text", "ping"}}}, from));
    EXPECT_EQ(harness.packets().at(0).kind, wire::KIND_IDENTITY_REPLY);
    EXPECT_TRUE(harness.of_type("closed").empty());
}

// Like the TCP cases, plus the transport to connect with and, if set, a listener to aim at instead
// of the transport's own.
struct FailureCase {
    const char* name;
    const char* transport;
    nlohmann::json faults;
    std::string reason;
    int delivered;
    const char* listener = nullptr;  // another listener than the transport's own
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class WebSocketFailure : public WebSocketLinkTest, public ::testing::WithParamInterface<FailureCase> {};

// Every case ends in exactly one closed event with its text, after the same two statuses, with
// delivered counting the packets that reached the page first.
TEST_P(WebSocketFailure, EndsWithItsTextInExactlyOneClosedEvent) {
    const auto& c = GetParam();
    server().set_faults(c.faults);
    LinkHarness harness;
    auto link_settings = settings(c.transport);
    // Only the port is redirected. The scheme stays that of c.transport, which is how a TLS link
    // reaches the plain HTTP listener.
    if (c.listener) link_settings.port = server().port(c.listener);
    harness.connect(link_settings);
    ASSERT_EQ(harness.wait_closed(), c.reason);
    EXPECT_EQ(harness.of_type("closed").size(), 1u);
    EXPECT_EQ(harness.statuses(), WS_STATUSES);
    EXPECT_EQ(harness.of_type("packet").size(), static_cast<std::size_t>(c.delivered));
}

// Cases run through the upgrade (rejected status, untrusted certificate, plain server, dropped),
// the confirmation (closed, wrong reply, refused, repeated route, not a frame) and the ways a
// session ends. A close message followed by anything, or a plain end of stream, gives the closed
// text; only a reset gives the receive-interrupted text.
INSTANTIATE_TEST_SUITE_P(
    Faults, WebSocketFailure,
    ::testing::Values(
        FailureCase{"NotFound", "HTTP", {{"wsUpgradeStatus", 404}},
                    "服务端 WebSocket 接入被拒绝（HTTP 404），请检查反向代理和 /ws 地址", 0},
        FailureCase{"UntrustedCertificate", "HTTPS", {{"untrustedCert", true}}, std::string(link_text::connection_other), 0},
        // An HTTP server answers the TLS hello with a plain HTTP error: a failed TLS handshake.
        FailureCase{"PlainServerOnTheTlsPort", "HTTPS", nlohmann::json::object(), std::string(link_text::connection_other), 0, "http"},
        FailureCase{"UpgradeDropped", "HTTP", {{"close", "accept"}}, std::string(link_text::websocket_closed), 0},
        FailureCase{"ClosedBeforeConfirming", "HTTP", {{"close", "identity"}},
                    std::string(link_text::websocket_closed_before_identity), 0},
        FailureCase{"ResponseInsteadOfReply", "HTTP", {{"identityReply", "wrongKind"}},
                    std::string(link_text::websocket_no_identity_reply), 0},
        FailureCase{"Refused", "HTTPS", {{"identityReply", "refuse"}}, std::string(link_text::identity_refused), 1},
        FailureCase{"ReplyRepeatsOk", "HTTP", {{"identityReply", "repeatedRoute"}}, "Duplicate route", 0},
        FailureCase{"ReplyNotAFrame", "HTTP", {{"nextFrame", "badMagic"}}, std::string(link_text::websocket_identity_invalid), 0},
        FailureCase{"ClosedAfterConfirming", "HTTP", {{"close", "session"}}, std::string(link_text::websocket_closed), 1},
        // However the server leaves after its close message, the message was a close; only a
        // connection that breaks without one is a receive failure.
        FailureCase{"CloseMessageThenShutBeforeConfirming", "HTTP", {{"close", "identity"}, {"wsEnd", "closeThenShut"}},
                    std::string(link_text::websocket_closed_before_identity), 0},
        FailureCase{"CloseMessageThenShutAfterConfirming", "HTTP", {{"close", "session"}, {"wsEnd", "closeThenShut"}},
                    std::string(link_text::websocket_closed), 1},
        FailureCase{"CloseMessageThenShutOverTls", "HTTPS", {{"close", "session"}, {"wsEnd", "closeThenShut"}},
                    std::string(link_text::websocket_closed), 1},
        FailureCase{"EndOfStreamAfterConfirming", "HTTP", {{"close", "session"}, {"wsEnd", "fin"}},
                    std::string(link_text::websocket_closed), 1},
        FailureCase{"ResetAfterConfirming", "HTTP", {{"close", "session"}, {"wsEnd", "reset"}},
                    std::string(link_text::websocket_receive_interrupted), 1}),
    [](const auto& info) { return info.param.name; });

// The resolver maps any name to loopback, so the TLS connection reaches the real server while
// naming room.example. That name is not in the certificate, so the check fails and the link ends
// with the generic connection text.
TEST_F(WebSocketLinkTest, CertificateForAnotherNameIsRefused) {
    // A name the certificate does not hold, resolved to the server's own address.
    LinkHarness harness({}, [](const std::string&, std::uint16_t port) {
        return ResolveAnswer{.failed = false, .endpoints = {{boost::asio::ip::make_address("127.0.0.1"), port}}};
    });
    auto link_settings = settings("HTTPS");
    link_settings.host = "room.example";
    harness.connect(link_settings);
    EXPECT_EQ(harness.wait_closed(), std::string(link_text::connection_other));
}

// Sets environment variables for one scope and puts the earlier values back.
class ScopedEnvironment {
public:
    // Saves each variable's earlier value, or its absence, before overwriting it, so the
    // destructor can restore exactly what was there.
    explicit ScopedEnvironment(const std::map<std::string, std::string>& values) {
        for (const auto& [name, value] : values) {
            // getenv returns null for a variable that is not set; that case is saved as nullopt
            // rather than as an empty string.
            const char* old = std::getenv(name.c_str());
            saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    // Puts saved values back and unsets the variables that had no value before. Since the input is
    // a map, each name is saved and restored once.
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    // One entry per variable set here: its value before this scope, or nullopt if it was unset.
    std::map<std::string, std::optional<std::string>> saved_;
};

// Builds a throwaway CA and two server certificates for 127.0.0.1. The CA is written once as a
// file and once into a folder. Each case then points the default trust locations at one of these,
// or at both.
TEST_F(WebSocketLinkTest, TlsTrustsEachRootLocationByItselfAndRefusesAnExpiredCertificate) {
    const platform::TestPki pki;
    const platform::TempDir dir;
    std::ofstream(dir / "ca.pem") << pki.ca_pem();
    std::filesystem::create_directories(dir / "certs");
    // The folder holds the CA only under its hashed name, the form that directory lookups of
    // trusted roots expect.
    std::ofstream(dir / "certs" / pki.ca_hashed_name()) << pki.ca_pem();
    const auto current = pki.server("IP:127.0.0.1");
    // Validity offsets are in seconds from now: -172800 to -86400, so the certificate ran from two
    // days ago until one day ago.
    const auto expired = pki.server("IP:127.0.0.1", {.not_before = -2 * 24 * 3600, .not_after = -24 * 3600});

    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        // The loopback server's TLS context, which carries the certificate it presents; the
        // objects above own it and outlive the loop.
        SSL_CTX* server;
        bool trusted;
    };
    // Each trusted case leaves one location pointing at nothing, so the handshake can pass only
    // through the other. The expired case offers both locations, so its refusal comes from the
    // date alone.
    const Case cases[] = {
        {"CA in the folder, the file missing",
         {{"SSL_CERT_FILE", (dir / "missing.pem").string()}, {"SSL_CERT_DIR", (dir / "certs").string()}},
         current.get(),
         true},
        {"CA in the file, the folder missing",
         {{"SSL_CERT_FILE", (dir / "ca.pem").string()}, {"SSL_CERT_DIR", (dir / "missing").string()}},
         current.get(),
         true},
        {"expired certificate from a trusted CA",
         {{"SSL_CERT_FILE", (dir / "ca.pem").string()}, {"SSL_CERT_DIR", (dir / "certs").string()}},
         expired.get(),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Scoped to one case, so the suite's own SSL_CERT_FILE is back for the next case and for
        // later tests.
        const ScopedEnvironment env(c.env);
        // A server that refuses the upgrade: its answer shows that the TLS handshake went through.
        platform::LoopbackHttpServer https(
            [](platform::LoopbackHttpServer::Connection& connection) {
                // Every request gets a 404, which the link reports with the upgrade-refused text.
                // That text can only come after the TLS handshake succeeded.
                connection.write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            },
            c.server);
        LinkHarness harness;
        // Connects by address, which matches the certificates' IP entry, to the port the loopback
        // server was given.
        harness.connect({"127.0.0.1", static_cast<std::uint16_t>(https.port()), "HTTPS"});
        EXPECT_EQ(harness.wait_closed(),
                  c.trusted ? "服务端 WebSocket 接入被拒绝（HTTP 404），请检查反向代理和 /ws 地址"
                            : std::string(link_text::connection_other));
        // The server sees a request only once the handshake has passed. With the expired
        // certificate it must therefore see none.
        EXPECT_EQ(https.requests().size(), c.trusted ? 1u : 0u);
    }
}

}  // namespace
}  // namespace vexa::network::testing
