// The real program's shell and page against the local room server: page script calls the bridge
// methods of the server link and the direct path, and reads the "native-room" events they cause.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "network/link_texts.hpp"
#include "base/base64.hpp"
#include "platform/clock.hpp"
#include "base/event_sink.hpp"
#include "support/program_shell.hpp"
#include "support/room_server.hpp"
#include "udp/send_path.hpp"
#include "udp/testing/endpoint_rig.hpp"
#include "udp/testing/loopback_endpoint.hpp"
#include "udp/udp_loop.hpp"
#include "wire/frame.hpp"

namespace vexa {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The server and the program, once for the whole process: a process holds one program.
struct World {
    vexa::testing::RoomServer server;
    vexa::testing::ProgramShell* program = nullptr;
    std::vector<json> events;  // every page event so far, in the order the page saw them

    World() {
        ::setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
        program = new vexa::testing::ProgramShell();
        vexa::testing::wait_until_loaded(program->view);
        // The page's own room client would replace the tests' links with its own.
        if (const auto quiet = vexa::testing::quiet_page(program->view); !quiet) throw std::runtime_error(quiet.error());
        vexa::testing::call_in_page(program->view,
                                    "window.testEvents = []; addEventListener('native-room', (e) => testEvents.push(e.detail));");
    }
};

// Never destroyed: the program's threads hold its state until the process ends.
World& world() {
    static World* made = new World();
    return *made;
}

json in_page(const std::string& body) {
    const auto answer = vexa::testing::call_in_page(world().program->view, body);
    EXPECT_TRUE(answer.has_value()) << answer.error() << " in " << body.substr(0, 200);
    return answer.value_or(json());
}

// `RedoviZaza[method](...args)` in the page: {"value": its answer} or {"error": its rejection}.
json bridge(const std::string& method, const json& args = json::array()) {
    return in_page("try { return {value: await RedoviZaza[" + json(method).dump() + "](..." + args.dump() +
                   ")}; } catch (e) { return {error: e}; }");
}
const json TRUE_ANSWER = {{"value", true}};

// Takes the events the page has seen since the last look; waits up to `patience` for a first new one.
void take_events(std::chrono::milliseconds patience = 0ms) {
    auto& seen = world().events;
    const std::string from = std::to_string(seen.size());
    const auto more = in_page("if (testEvents.length <= " + from + ") await new Promise((resolve) => {"
                              " const timer = setTimeout(resolve, " + std::to_string(patience.count()) + ");"
                              " addEventListener('native-room', () => { clearTimeout(timer); resolve(); }, {once: true}); });"
                              " return testEvents.slice(" + from + ");");
    for (const auto& event : more) seen.push_back(event);
}

// The index that the next event will have.
std::size_t mark() {
    take_events();
    return world().events.size();
}

// The first event from `from` on that `match` accepts, waiting for it.
std::optional<std::size_t> wait_event(const std::function<bool(const json&)>& match, std::size_t from) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    for (;;) {
        const auto& seen = world().events;
        for (std::size_t i = from; i < seen.size(); ++i)
            if (match(seen[i])) return i;
        from = seen.size();
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        take_events(1s);
    }
}

std::size_t count_of(const std::string& type, std::size_t from) {
    std::size_t count = 0;
    for (std::size_t i = from; i < world().events.size(); ++i) count += world().events[i].value("type", "") == type;
    return count;
}

auto of_type(std::string type) {
    return [type = std::move(type)](const json& e) { return e.value("type", "") == type; };
}

std::optional<wire::Packet> packet_of(const json& event) {
    if (event.value("type", "") != "packet") return std::nullopt;
    const auto bytes = base::decode_base64(event.value("data", ""));
    if (!bytes) return std::nullopt;
    auto packet = wire::decode_frame(*bytes);
    if (!packet) return std::nullopt;
    return std::move(*packet);
}

std::string text_of(wire::ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string frame_text(const wire::Packet& packet) { return base::encode_base64(wire::encode_frame(packet).value()); }

std::string settings_for(const std::string& transport, std::uint16_t port) {
    return json{{"host", "127.0.0.1"}, {"port", port}, {"transport", transport}}.dump();
}

// Connects with a new identity and waits for the server's reply on the page; the reply and the
// server's number of the connection.
struct Confirmed {
    wire::Packet reply;
    int conn = -1;
};
std::optional<Confirmed> connect_new_client(std::size_t from) {
    const auto server_mark = world().server.mark();
    EXPECT_EQ(bridge("connect", json::array({"{}"})), TRUE_ANSWER);
    const auto at = wait_event([](const json& e) { return packet_of(e) && packet_of(e)->kind == wire::KIND_IDENTITY_REPLY; }, from);
    const auto phase = world().server.wait_for({{"event", "phase"}, {"phase", "confirmed"}}, server_mark);
    if (!at || !phase) return std::nullopt;
    return Confirmed{*packet_of(world().events[*at]), phase->at("conn").get<int>()};
}

struct Carrier {
    const char* transport;
    const char* listener;
    std::vector<std::string_view> progress;  // the "status" texts before the reply
    std::string_view kicked;                 // the "closed" reason when the server ends the link
};

class LinkOverEachCarrier : public ::testing::TestWithParam<Carrier> {};

TEST_P(LinkOverEachCarrier, ConnectSendKickAndDisconnect) {
    const Carrier& c = GetParam();
    auto& server = world().server;
    ASSERT_EQ(bridge("configure", json::array({settings_for(c.transport, server.port(c.listener))})), TRUE_ANSWER);

    const std::size_t start = mark();
    const auto first = connect_new_client(start);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(text_of(first->reply.control), "ok:1\n");
    const auto identity = json::parse(text_of(first->reply.body), nullptr, false);
    EXPECT_TRUE(identity.contains("clientId")) << identity.dump();
    std::vector<std::string> progress;
    for (std::size_t i = start; i < world().events.size() && !packet_of(world().events[i]); ++i)
        if (world().events[i].value("type", "") == "status") progress.push_back(world().events[i].at("message"));
    EXPECT_EQ(progress, std::vector<std::string>(c.progress.begin(), c.progress.end()));

    // A ping the page sends comes back as the server's pong with the same body.
    const auto ping = wire::make_packet(wire::KIND_PING, "", wire::bytes_of(R"({"pingId":")" + std::string(32, 'e') +
                                                                             R"(","sentAtMs":1})"));
    ASSERT_EQ(bridge("send", json::array({frame_text(ping)})), TRUE_ANSWER);
    EXPECT_TRUE(wait_event([&](const json& e) {
        const auto p = packet_of(e);
        return p && p->kind == wire::KIND_PONG && p->body == ping.body;
    }, start));

    // The server ends the link: one "closed" with the reason.
    const std::size_t before_kick = mark();
    server.command({{"cmd", "kick"}, {"conn", first->conn}});
    const auto closed = wait_event(of_type("closed"), before_kick);
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(world().events[*closed].at("reason"), c.kicked);

    // A second link, then "disconnect": the server sees it end and the page hears nothing of it.
    const auto second = connect_new_client(before_kick);
    ASSERT_TRUE(second.has_value());
    const auto server_mark = server.mark();
    EXPECT_EQ(bridge("disconnect"), TRUE_ANSWER);
    EXPECT_TRUE(server.wait_for({{"event", "end"}, {"conn", second->conn}}, server_mark));
    EXPECT_EQ(bridge("send", json::array({frame_text(ping)})), (json{{"value", false}})) << "no link after disconnect";
    take_events();
    EXPECT_EQ(count_of("closed", before_kick), 1u) << "the kicked link reports once, the disconnected one never";
}

INSTANTIATE_TEST_SUITE_P(
    Carriers, LinkOverEachCarrier,
    ::testing::Values(Carrier{"TCP", "tcp", {network::link_text::connecting, network::link_text::tcp_handshaking},
                              network::link_text::tcp_receive_interrupted},
                      Carrier{"HTTP", "http", {network::link_text::connecting, network::link_text::opening_websocket},
                              network::link_text::websocket_closed},
                      Carrier{"HTTPS", "https", {network::link_text::connecting, network::link_text::opening_websocket},
                              network::link_text::websocket_closed}),
    [](const ::testing::TestParamInfo<Carrier>& info) { return std::string(info.param.transport); });

// The far member: an endpoint of this test process on loopback with its own "vexa-udp" thread.
struct FarMember {
    base::RecordingEventSink events;
    udp::testing::FakeInterfaceAddresses interfaces{std::vector{udp::IpAddress::v4(192, 0, 2, 1)}};
    udp::testing::LoopbackEndpoint opened = udp::testing::open_loopback_endpoint(platform::steady_clock(), events, interfaces).value();
    std::optional<udp::UdpThreadHandle> thread;

    ~FarMember() {
        opened.endpoint->close();
        if (thread) thread->wait_until_stopped(5s);
    }
};

TEST(DirectPath, RegisterOpenAPeerAndExchangeFrames) {
    auto& server = world().server;
    ASSERT_EQ(bridge("configure", json::array({settings_for("TCP", server.port("tcp"))})), TRUE_ANSWER);
    const std::size_t start = mark();
    const auto linked = connect_new_client(start);
    ASSERT_TRUE(linked.has_value());
    const std::string client_id = json::parse(text_of(linked->reply.body)).at("clientId");

    // A ticket from the server (op 210), then the registration datagram.
    const std::string request_id(32, 'f');
    const auto request = wire::make_packet(wire::KIND_REQUEST, "op:210\nrequestId:" + request_id + "\n", wire::bytes_of("{}"));
    ASSERT_EQ(bridge("send", json::array({frame_text(request)})), TRUE_ANSWER);
    const auto answered = wait_event([&](const json& e) {
        const auto p = packet_of(e);
        return p && p->kind == wire::KIND_RESPONSE && text_of(p->control).find(request_id) != std::string::npos;
    }, start);
    ASSERT_TRUE(answered.has_value());
    const auto grant = json::parse(text_of(packet_of(world().events[*answered])->body));
    ASSERT_EQ(grant.at("port"), server.port("udp")) << grant.dump();

    const auto server_mark = server.mark();
    const std::size_t before_register = mark();
    ASSERT_EQ(bridge("udpRegister", json::array({client_id, grant.at("ticket"), grant.at("port")})), TRUE_ANSWER);
    const auto local = wait_event(of_type("udpLocal"), before_register);
    ASSERT_TRUE(local.has_value());
    const auto registered =
        server.wait_for({{"event", "udp"}, {"accepted", true}, {"clientId", client_id}, {"ticket", grant.at("ticket")}}, server_mark);
    ASSERT_TRUE(registered.has_value());
    const auto program_port = registered->at("port").get<std::uint16_t>();
    for (const auto& candidate : world().events[*local].at("candidates")) EXPECT_EQ(candidate.at("port"), program_port);

    // The program opens the far member as its peer and the far member the program, each at the
    // other's loopback address.
    FarMember far;
    const auto pair = udp::testing::peer_pair(udp::testing::v4_address(127, 0, 0, 1, program_port), far.opened.address);
    ASSERT_TRUE(udp::open_peer(*far.opened.endpoint, pair.b));
    far.thread = udp::start_udp_thread(far.opened.endpoint).value();
    const json config = {{"peerId", pair.a.peer_id}, {"context", pair.a.context}, {"master", pair.a.master},
                         {"initiator", true}, {"candidates", json::array({{{"ip", "127.0.0.1"}, {"port", far.opened.address.port}}})}};
    const std::size_t before_open = mark();
    ASSERT_EQ(bridge("openPeer", json::array({config.dump()})), TRUE_ANSWER);
    EXPECT_TRUE(wait_event([&](const json& e) {
        return e.value("type", "") == "peer" && e.value("peerId", "") == pair.a.peer_id && e.value("ready", false);
    }, before_open));

    // Page to far member, and back.
    const auto to_far = wire::make_packet(wire::KIND_PEER, "game:move\n", wire::bytes_of("e2e4"));
    EXPECT_TRUE(udp::testing::send_soon([&] { return bridge("sendPeer", json::array({pair.a.peer_id, frame_text(to_far)})) == TRUE_ANSWER; }));
    EXPECT_TRUE(far.events.wait_for([&](const json& e) {
        return e.value("type", "") == "peerPacket" && e.value("peerId", "") == pair.b.peer_id && e.value("data", "") == frame_text(to_far);
    }, 10s));
    const auto to_page = wire::make_packet(wire::KIND_PEER, "game:move\n", wire::bytes_of("e7e5"));
    EXPECT_TRUE(udp::testing::send_soon([&] { return udp::send_peer(*far.opened.endpoint, pair.b.peer_id, to_page); }));
    EXPECT_TRUE(wait_event([&](const json& e) {
        return e.value("type", "") == "peerPacket" && e.value("peerId", "") == pair.a.peer_id && e.value("data", "") == frame_text(to_page);
    }, before_open));

    // "disconnect" drops the peers with the link.
    EXPECT_EQ(bridge("disconnect"), TRUE_ANSWER);
    EXPECT_EQ(bridge("sendPeer", json::array({pair.a.peer_id, frame_text(to_far)})), (json{{"value", false}}));
}

}  // namespace
}  // namespace vexa
