/*
 * Exercises the component routing rules: sender_of and all_in_members directly, route_to_component
 * on inbound frames, and the send path through handle_component_line. Each case builds a fresh
 * Scoped fixture, so no case sees another's routes or messages. The fixture's rig plays the room:
 * its clock, whether the direct path takes, the frames it sent directly or queued, and the queue
 * delay it reports. drain() returns what the idle component heard, so each case checks both where
 * a frame went and what the component was told.
 */
#include "extensions/component_routing.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "extensions/component_output.hpp"
#include "extensions/testing/component_rig.hpp"
#include "wire/frame.hpp"

namespace vexa::extensions {
namespace {

using nlohmann::json;
using testing::IdleComponent;
using testing::ServiceRig;

const std::string ROOM = "0123456789abcdef0123456789abcdef";
const std::string OTHER_ROOM = "fedcba9876543210fedcba9876543210";
// Alice and Bob are the members Scoped gives the component; Carol never is, so she plays the
// stranger in every case.
const std::string ALICE = "a0000000000000000000000000000001";
const std::string BOB = "b0000000000000000000000000000002";
const std::string CAROL = "c0000000000000000000000000000003";

// Controls are written as "key:value\n" lines; the body defaults to "{}" because these cases only
// look at controls.
wire::Packet frame(std::uint8_t kind, std::string control, std::string body = "{}") {
    return wire::make_packet(kind, control, wire::bytes_of(body));
}

// Encodes the whole frame, control and body, as the component sends and receives it; value()
// throws if encoding fails, which fails the test.
std::string base64_of(const wire::Packet& packet) { return base::encode_base64(wire::encode_frame(packet).value()); }

// A running idle component scoped to ROOM with Alice and Bob, subscribed to "move".
struct Scoped {
    ServiceRig rig;
    IdleComponent idle;
    download::ComponentSlot slot{"/unused"};
    Scoped() {
        idle.component->scope = {ROOM, {ALICE, BOB}};
        idle.component->subscribed_types = {"move"};
        // Setting the slot's component directly makes it count as running without any process
        // behind it.
        slot.active.component = idle.component;
    }
};

TEST(ComponentRoutingTest, SenderAndMembersFollowTheirRules) {
    const std::string from_bob = "from:" + BOB + "\n";
    const auto control = wire::parse_control(wire::bytes_of(from_bob)).value();
    const auto bare = wire::parse_control(wire::bytes_of("type:x\n")).value();
    // A direct peer wins over the control's from, even when both are present.
    EXPECT_EQ(sender_of(ALICE, control), ALICE);
    EXPECT_EQ(sender_of(std::nullopt, control), BOB);
    EXPECT_EQ(sender_of(std::nullopt, bare), std::nullopt);

    const ComponentScope scope{ROOM, {ALICE, BOB}};
    struct Case {
        std::string to;
        bool all;
    };
    // Repeats are allowed, but items are not trimmed and empty items do not count: a leading or
    // trailing comma, ",," or ", " each fail, as does an empty to.
    for (const auto& [to, all] : std::vector<Case>{{ALICE, true},
                                                   {ALICE + "," + BOB, true},
                                                   {BOB + "," + BOB, true},
                                                   {ALICE + "," + CAROL, false},
                                                   {ALICE + ",," + BOB, false},
                                                   {"," + ALICE, false},
                                                   {ALICE + ",", false},
                                                   {ALICE + ", " + BOB, false},
                                                   {"", false}})
        EXPECT_EQ(all_in_members(scope, to), all) << to;
    // With no members nothing can match, even the empty to.
    EXPECT_FALSE(all_in_members(ComponentScope{ROOM, {}}, ""));
}

TEST(ComponentRoutingTest, InboundFramesOfSubscribedTypesBelongToTheComponentAndReachItOnlyFromMembers) {
    const std::string room = "roomId:" + ROOM + "\n";
    struct Case {
        const char* name;
        wire::Packet packet;
        std::optional<std::string> peer;
        bool consumed;
        bool delivered;
    };
    // consumed means the frame is the component's (kind 64 with a subscribed type); delivered also
    // needs the scope's room and a member as sender. A control with to given twice counts as
    // broken, so that frame is not claimed.
    const std::vector<Case> cases = {
        {"relayed from a member", frame(64, room + "from:" + ALICE + "\ntype:move\n"), std::nullopt, true, true},
        {"direct from a member", frame(64, room + "type:move\n"), BOB, true, true},
        {"direct: the peer counts, not from", frame(64, room + "from:" + CAROL + "\ntype:move\n"), ALICE, true, true},
        {"from a stranger", frame(64, room + "from:" + CAROL + "\ntype:move\n"), std::nullopt, true, false},
        {"without a sender", frame(64, room + "type:move\n"), std::nullopt, true, false},
        {"another room", frame(64, "roomId:" + OTHER_ROOM + "\nfrom:" + ALICE + "\ntype:move\n"), std::nullopt, true, false},
        {"no room", frame(64, "from:" + ALICE + "\ntype:move\n"), std::nullopt, true, false},
        {"a type not subscribed", frame(64, room + "from:" + ALICE + "\ntype:chat\n"), std::nullopt, false, false},
        {"no type", frame(64, room + "from:" + ALICE + "\n"), std::nullopt, false, false},
        {"another kind", frame(16, room + "from:" + ALICE + "\ntype:move\n"), std::nullopt, false, false},
        {"a broken control", frame(64, "type:move\nto:x\nto:y\n"), std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scoped scoped;
        EXPECT_EQ(route_to_component(scoped.slot, c.packet, c.peer), c.consumed);
        const auto heard = scoped.idle.drain();
        if (!c.delivered) {
            EXPECT_TRUE(heard.empty());
            continue;
        }
        ASSERT_EQ(heard.size(), 1u);
        // The component hears the whole frame in base64; peer is null for a frame relayed through
        // the server.
        EXPECT_EQ(heard[0], (json{{"method", "packet"},
                                  {"packet", base64_of(c.packet)},
                                  {"peer", c.peer ? json(*c.peer) : json()}}));
    }
}

TEST(ComponentRoutingTest, WithoutARunningComponentOrAfterItsEndFramesTakeTheirUsualWay) {
    download::ComponentSlot empty{"/unused"};
    const auto move = frame(64, "roomId:" + ROOM + "\nfrom:" + ALICE + "\ntype:move\n");
    // With no component in the slot the frame is not claimed and takes its usual way.
    EXPECT_FALSE(route_to_component(empty, move, std::nullopt));

    // An ended component keeps what it subscribed to until it is closed; nobody hears the frames.
    Scoped scoped;
    // An ended component still claims frames of its types, so they are swallowed rather than
    // passed on.
    scoped.idle.component->exited = true;
    EXPECT_TRUE(route_to_component(scoped.slot, move, std::nullopt));
    EXPECT_TRUE(scoped.idle.drain().empty());
}

// A send line as the component writes it.
json send_event(const wire::Packet& packet, std::optional<std::string> peer, std::optional<std::int64_t> at) {
    json event{{"event", "send"}, {"packet", base64_of(packet)}};
    if (peer) event["peer"] = *peer;
    if (at) event["at"] = *at;
    return event;
}

TEST(ComponentRoutingTest, AComponentsFramesLeaveOnlyFreshWithinItsScopeAndWithoutReservedKeys) {
    const std::string room = "roomId:" + ROOM + "\n";
    const auto direct = frame(64, room + "to:" + BOB + "\ntype:move\n");
    // A relayed frame is kind 16 with op 201 and may name several members; a direct frame is kind
    // 64 to one member.
    const auto relayed = frame(16, "op:201\n" + room + "to:" + ALICE + "," + BOB + "\ntype:move\n");
    constexpr std::int64_t NOW = 1'700'000'000'000;
    enum class Way { dropped, direct, relayed_as_is, relayed_wrapped };
    struct Case {
        const char* name;
        json event;
        Way way;
        bool direct_path = true;
    };
    auto with = [](json event, const char* key, json value) {
        event[key] = std::move(value);
        return event;
    };
    // The age limit is inclusive: with at = NOW - 200 the age is 200 and the frame leaves, at NOW
    // - 250 it is 250 and is dropped, and a future at passes. from, requestId, ok, error and grant
    // are refused; discard and maxAgeMs pass. A peer that is not text makes the frame a relay.
    const std::vector<Case> cases = {
        {"direct, fresh", send_event(direct, BOB, NOW - 150), Way::direct},
        {"direct, sent in the future", send_event(direct, BOB, NOW + 5000), Way::direct},
        {"direct, exactly the age limit", send_event(direct, BOB, NOW - 200), Way::direct},
        {"direct, too old", send_event(direct, BOB, NOW - 250), Way::dropped},
        {"without at", send_event(direct, BOB, std::nullopt), Way::dropped},
        {"at not an integer", with(send_event(direct, BOB, std::nullopt), "at", NOW - 0.5), Way::dropped},
        {"at negative", send_event(direct, BOB, -1), Way::dropped},
        {"direct without a ready path goes relayed", send_event(direct, BOB, NOW), Way::relayed_wrapped, false},
        {"direct to a stranger", send_event(frame(64, room + "to:" + CAROL + "\n"), CAROL, NOW), Way::dropped},
        {"direct: to is not the peer", send_event(direct, ALICE, NOW), Way::dropped},
        {"direct: kind 16", send_event(frame(16, room + "to:" + BOB + "\n"), BOB, NOW), Way::dropped},
        {"direct: carries op", send_event(frame(64, "op:200\n" + room + "to:" + BOB + "\n"), BOB, NOW), Way::dropped},
        {"direct: another room", send_event(frame(64, "roomId:" + OTHER_ROOM + "\nto:" + BOB + "\n"), BOB, NOW), Way::dropped},
        {"direct: no room", send_event(frame(64, "to:" + BOB + "\n"), BOB, NOW), Way::dropped},
        {"relayed to members", send_event(relayed, std::nullopt, NOW), Way::relayed_as_is},
        {"peer not a text relays", with(send_event(relayed, std::nullopt, NOW), "peer", 7), Way::relayed_as_is},
        {"relayed with op 200", send_event(frame(16, "op:200\n" + room + "to:" + BOB + "\n"), std::nullopt, NOW), Way::dropped},
        {"relayed to a stranger too", send_event(frame(16, "op:201\n" + room + "to:" + BOB + "," + CAROL + "\n"), std::nullopt, NOW), Way::dropped},
        {"relayed with an empty item", send_event(frame(16, "op:201\n" + room + "to:" + BOB + ",\n"), std::nullopt, NOW), Way::dropped},
        {"relayed without to", send_event(frame(16, "op:201\n" + room), std::nullopt, NOW), Way::dropped},
        {"relayed as kind 64", send_event(frame(64, "op:201\n" + room + "to:" + BOB + "\n"), std::nullopt, NOW), Way::dropped},
        {"from", send_event(frame(64, room + "to:" + BOB + "\nfrom:" + ALICE + "\n"), BOB, NOW), Way::dropped},
        {"requestId", send_event(frame(16, "op:201\n" + room + "to:" + BOB + "\nrequestId:1\n"), std::nullopt, NOW), Way::dropped},
        {"ok", send_event(frame(64, room + "to:" + BOB + "\nok:1\n"), BOB, NOW), Way::dropped},
        {"error", send_event(frame(64, room + "to:" + BOB + "\nerror:X\n"), BOB, NOW), Way::dropped},
        {"grant", send_event(frame(16, "op:201\n" + room + "to:" + BOB + "\ngrant:1\n"), std::nullopt, NOW), Way::dropped},
        {"send options are the component's", send_event(frame(16, "op:201\n" + room + "to:" + BOB + "\ndiscard:1\nmaxAgeMs:50\n"), std::nullopt, NOW), Way::relayed_as_is},
        {"not base64", with(send_event(direct, BOB, NOW), "packet", "***"), Way::dropped},
        {"not a text", with(send_event(direct, BOB, NOW), "packet", 5), Way::dropped},
        {"over the text limit", with(send_event(direct, BOB, NOW), "packet", std::string(100004, 'A')), Way::dropped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scoped scoped;
        scoped.rig.now_ms = NOW;
        // direct_takes decides whether the direct path accepts the frame; when it refuses, a
        // direct frame falls back to the relay.
        scoped.rig.routes.direct_takes = c.direct_path;
        ReadySignal ready;
        std::weak_ptr<ComponentServices> services = scoped.rig.services;
        ReaderState reader{*scoped.idle.component, ready, services};
        // The line counts as handled even when its frame is dropped, so true is expected in every
        // case.
        EXPECT_TRUE(handle_component_line(c.event.dump(), reader));

        // A packet field that is not text decodes as empty bytes and fails; sent is only read in
        // cases where a frame left.
        const json& text = c.event["packet"];
        const auto sent = wire::decode_frame(
            base::decode_base64(text.is_string() ? text.get<std::string>() : "").value_or(wire::Bytes{}));
        const auto& routes = scoped.rig.routes;
        const auto heard = scoped.idle.drain();
        switch (c.way) {
            case Way::dropped:
                EXPECT_TRUE(routes.direct.empty() && routes.queued.empty());
                EXPECT_TRUE(heard.empty());
                continue;
            case Way::direct:
                ASSERT_EQ(routes.direct.size(), 1u);
                EXPECT_EQ(routes.direct[0], std::make_pair(c.event["peer"].get<std::string>(), sent.value()));
                EXPECT_TRUE(routes.queued.empty());
                break;
            case Way::relayed_as_is:
                ASSERT_EQ(routes.queued.size(), 1u);
                EXPECT_EQ(routes.queued[0], sent.value());
                break;
            case Way::relayed_wrapped: {
                ASSERT_EQ(routes.queued.size(), 1u);
                const std::string control = "op:201\n" + std::string(wire::text_of(sent->control));
                // The fallback relay keeps the body and prefixes "op:201\n" to the original
                // control, turning kind 64 into kind 16.
                EXPECT_EQ(routes.queued[0], frame(16, control, std::string(wire::text_of(sent->body))));
                break;
            }
        }
        // Every frame that left is followed by the link's load.
        EXPECT_EQ(heard, (std::vector<json>{{{"method", "network"}, {"queuedMs", 40}}}));
    }
}

TEST(ComponentRoutingTest, NothingLeavesBeforeTheScopeHasARoom) {
    Scoped scoped;
    scoped.idle.component->scope = {"", {ALICE, BOB}};
    ReadySignal ready;
    std::weak_ptr<ComponentServices> services = scoped.rig.services;
    ReaderState reader{*scoped.idle.component, ready, services};
    // An absent roomId and an empty one are both refused while the scope's room id is empty.
    for (const auto& packet : {frame(64, "to:" + BOB + "\n"), frame(64, "roomId:\nto:" + BOB + "\n")})
        EXPECT_TRUE(handle_component_line(send_event(packet, BOB, scoped.rig.now_ms.load()).dump(), reader));
    EXPECT_TRUE(scoped.rig.routes.direct.empty() && scoped.rig.routes.queued.empty());
}

TEST(ComponentRoutingTest, ARelayThatWouldPassTheControlLimitIsRefused) {
    // The fallback wraps the control with "op:201\n", 7 bytes: a 4089-byte control becomes 4096
    // and is queued, a 4090-byte one would be 4097 and is refused.
    for (const std::size_t pad : {4096u - 7u, 4096u - 6u}) {
        Scoped scoped;
        scoped.rig.routes.direct_takes = false;
        std::string control = "roomId:" + ROOM + "\nto:" + BOB + "\n";
        const std::string key = "x:";
        // The filler length is chosen so that the control, key, v's and newline included, is
        // exactly pad bytes long.
        control += key + std::string(pad - control.size() - key.size() - 1, 'v') + "\n";
        ASSERT_EQ(control.size(), pad);
        ReadySignal ready;
        std::weak_ptr<ComponentServices> services = scoped.rig.services;
        ReaderState reader{*scoped.idle.component, ready, services};
        EXPECT_TRUE(handle_component_line(send_event(frame(64, control), BOB, scoped.rig.now_ms.load()).dump(), reader));
        EXPECT_EQ(scoped.rig.routes.queued.size(), pad + 7 <= 4096 ? 1u : 0u) << pad;
    }
}

}  // namespace
}  // namespace vexa::extensions
