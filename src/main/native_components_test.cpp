/*
 * Drives a real test component through the bridge calls: activation, extension calls, close and
 * exit, and the frames that reach it from the link and the direct path. ComponentState installs
 * the component, gives the state its native components with PATIENT timings, and shuts the
 * services down on destruction. heard and pid read the events the component reports back.
 */
#include "main/native_components.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "extensions/testing/launch_rig.hpp"
#include "main/bridge_texts.hpp"
#include "main/fake_services.hpp"
#include "main/shutdown.hpp"
#include "wire/frame.hpp"

namespace vexa::main {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Room and member ids are 32 hexadecimal characters each.
const std::string ROOM = "0123456789abcdef0123456789abcdef";
const std::string ALICE = "a0000000000000000000000000000001";
const std::string BOB = "b0000000000000000000000000000002";

// Builds a packet from the given kind and control lines with body {}, encodes it as a frame, then
// as base64. value() throws if the frame cannot be encoded.
std::string base64_frame(std::uint8_t kind, const std::string& control) {
    return base::encode_base64(wire::encode_frame(wire::make_packet(kind, control, wire::bytes_of("{}"))).value());
}

// The whole state with the program's own components and the test component installed.
struct ComponentState {
    TestState t;
    // Declared after t, so the test component is installed in the state's data directory before
    // the constructor body makes the components.
    download::Descriptor descriptor = extensions::testing::install_test_component(t.state->component_slot->data_dir);

    ComponentState() { t.state->components = make_native_components(t.state, extensions::testing::PATIENT); }
    // Shuts the state's services down before the members are destroyed.
    ~ComponentState() { shutdown_services(*t.state); }

    // Throws with the error text if activation fails; otherwise returns the result's session
    // field.
    std::string activate() {
        const auto launched = run_call(t, "extensionActivate", json::array({extensions::testing::descriptor_text(descriptor)}));
        if (!launched) throw std::runtime_error(launched.error());
        return launched->at("session");
    }
    NativeCallResult call(const std::string& method, json args = json::array(), json scope = nullptr) {
        json request{{"method", method}, {"args", std::move(args)}};
        // scope is sent only when given, so calls without it carry no scope key.
        if (!scope.is_null()) request["scope"] = std::move(scope);
        return run_call(t, "extensionCall", json::array({request.dump()}));
    }
    // The next message the component reports having heard, of the given method.
    std::optional<json> heard(const std::string& method, std::size_t nth = 0) {
        std::optional<json> found;
        platform::eventually([&] {
            // seen++ == nth compares before counting, so nth 0 takes the first match and nth 1 the
            // second.
            std::size_t seen = 0;
            for (const auto& e : t.events->events())
                if (e.value("type", "") == "heard" && e["message"].value("method", "") == method && seen++ == nth) {
                    found = e["message"];
                    return true;
                }
            return false;
        });
        return found;
    }
    pid_t pid(const std::string& session) {
        std::optional<pid_t> found;
        // Waits up to 30 seconds for this session's start event; a result of 0 means it never
        // came.
        t.events->wait_for(
            [&](const json& e) {
                if (e.value("type", "") != "start" || e.value("componentSession", "") != session) return false;
                found = e["pid"].get<pid_t>();
                return true;
            },
            30s);
        return found.value_or(0);
    }
};

TEST(NativeComponents, ThePageStartsCallsAndClosesAComponentThroughTheBridge) {
    ComponentState c;
    // A missing descriptor, bad descriptor text, and a call before activation each fail with their
    // own text.
    EXPECT_EQ(run_call(c.t, "extensionActivate"), std::unexpected(std::string(ARG_INVALID)));
    EXPECT_EQ(run_call(c.t, "extensionActivate", json::array({"{"})), std::unexpected(std::string(ARG_FORMAT_INVALID)));
    EXPECT_EQ(c.call("echo"), std::unexpected(std::string("原生组件尚未启动")));

    const std::string session = c.activate();
    const pid_t pid = c.pid(session);
    // echo answers with its args, the call id 1 and a null scope, since no scope was sent.
    EXPECT_EQ(c.call("echo", {1}), (json{{"args", {1}}, {"id", 1}, {"scope", nullptr}}));
    // fail's argument comes back as the error text.
    EXPECT_EQ(c.call("fail", {"不行"}), std::unexpected(std::string("不行")));
    EXPECT_EQ(run_call(c.t, "extensionClose"), json(true));
    // Closing ends the process, and a later call fails with the same text as before activation.
    EXPECT_FALSE(platform::process_alive(pid));
    EXPECT_EQ(c.call("echo"), std::unexpected(std::string("原生组件尚未启动")));
    EXPECT_TRUE(c.t.events->of_type("nativeFailure").empty());
}

TEST(NativeComponents, ItsFramesLeaveThroughTheLinkAndItHearsTheLinksLoad) {
    ComponentState c;
    start_a_link(c.t);
    c.activate();
    const json scope{{"roomId", ROOM}, {"members", {ALICE, BOB}}};
    const auto send = [&](const std::string& frame, std::optional<std::string> peer) {
        // Stamped a minute ahead: a busy machine must not age the frame past its limit here.
        json event{{"at", platform::wall_clock_ms() + 60000}, {"event", "send"}, {"packet", frame}};
        if (peer) event["peer"] = *peer;
        return event.dump();
    };
    const std::string room = "roomId:" + ROOM + "\n";
    // Relayed as it stands, then directly to Bob, who has no direct path: relayed as a broadcast.
    // Both wait in the link's droppable queue, 20 ms each.
    const json lines = json::array({send(base64_frame(16, "op:201\n" + room + "to:" + ALICE + "\ndiscard:1\n"), std::nullopt),
                                    send(base64_frame(64, room + "to:" + BOB + "\ndiscard:1\n"), BOB)});
    // One lines call sends both frames under a scope naming Alice and Bob.
    EXPECT_EQ(c.call("lines", json::array({lines}), scope), json(true));
    // Each frame adds 20 ms to the link's queue, so the component hears 20 and then 40.
    EXPECT_EQ(c.heard("network", 0), (json{{"method", "network"}, {"queuedMs", 20}}));
    EXPECT_EQ(c.heard("network", 1), (json{{"method", "network"}, {"queuedMs", 40}}));
}

TEST(NativeComponents, FramesOfItsTypesComeFromTheLinkAndTheDirectPathNotThePage) {
    ComponentState c;
    const std::string session = c.activate();
    // The component subscribes only to frames of type move.
    ASSERT_EQ(c.call("lines", {{R"({"event":"subscribe","types":["move"]})"}}, {{"roomId", ROOM}, {"members", {ALICE, BOB}}}),
              json(true));
    const auto move = wire::make_packet(wire::KIND_PEER, "roomId:" + ROOM + "\nfrom:" + ALICE + "\ntype:move\n", wire::bytes_of("{}"));
    const auto chat = wire::make_packet(wire::KIND_PEER, "roomId:" + ROOM + "\nfrom:" + ALICE + "\ntype:chat\n", wire::bytes_of("{}"));
    const auto router = link_component_router(c.t.state);
    const auto hooks = udp_component_hooks(c.t.state);
    // The router takes move and refuses chat, which is not subscribed.
    EXPECT_TRUE(router(move));
    EXPECT_FALSE(router(chat));
    EXPECT_TRUE(hooks.route_to_component(move, BOB));
    const std::string frame = base::encode_base64(wire::encode_frame(move).value());
    // The frame from the link arrives with peer null; the one from the direct path arrives with
    // peer BOB.
    EXPECT_EQ(c.heard("packet", 0), (json{{"method", "packet"}, {"packet", frame}, {"peer", nullptr}}));
    EXPECT_EQ(c.heard("packet", 1), (json{{"method", "packet"}, {"packet", frame}, {"peer", BOB}}));

    hooks.network_changed();
    EXPECT_EQ(c.heard("networkChanged"), (json{{"method", "networkChanged"}}));
    // After disconnect, the component hears foreground false with scale 1.0.
    EXPECT_EQ(run_call(c.t, "disconnect"), json(true));
    EXPECT_EQ(c.heard("foreground"), (json{{"method", "foreground"}, {"scale", 1.0}, {"value", false}}));

    // Without the state the hooks offer nothing and take nothing.
    std::weak_ptr<AppState> gone;
    // An empty weak reference makes the router answer false and network_changed do nothing.
    EXPECT_FALSE(link_component_router(gone)(move));
    udp_component_hooks(gone).network_changed();
}

TEST(NativeComponents, ExitLeavesNoComponentProcessBehind) {
    ComponentState c;
    const pid_t pid = c.pid(c.activate());
    // grandchild returns the pid of a process that the component started.
    const pid_t grandchild = c.call("grandchild").value();
    // exitApp ends the component before it returns; the component's child may take longer, hence
    // eventually.
    EXPECT_EQ(run_call(c.t, "exitApp"), json(true));
    EXPECT_FALSE(platform::process_alive(pid));
    EXPECT_TRUE(platform::eventually([&] { return !platform::process_alive(grandchild); }));
    // The exit raised no nativeFailure event.
    EXPECT_TRUE(c.t.events->of_type("nativeFailure").empty());
}

}  // namespace
}  // namespace vexa::main
