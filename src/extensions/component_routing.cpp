/*
 * Decides which network frames reach a component and which frames a component may send. Incoming
 * peer frames pass route_to_component, which claims a frame whose type the component subscribed to
 * and forwards it base64-encoded only when its roomId and sender fit the component's scope.
 * Outgoing send events pass route_component_send, which checks age, decodes the frame, refuses
 * reserved control keys and a foreign room, then sends to one member or relays to several. Each
 * scope check reads the scope under scope_mutex.
 */
#include "extensions/component_routing.hpp"

#include <array>

#include "base/base64.hpp"
#include "extensions/active_component.hpp"
#include "wire/frame.hpp"
#include "wire/frame_text.hpp"

namespace vexa::extensions {

using nlohmann::json;

namespace {

// Control keys a component may not set in a frame it sends.
constexpr std::array<std::string_view, 5> RESERVED_CONTROL_KEYS = {"from", "requestId", "ok", "error", "grant"};
constexpr std::string_view RELAY_PREFIX = "op:201\n";

// The age rule of a send event: "at" in milliseconds since 1970 at most 200 ms ago (a future "at"
// is age 0); without "at" the event is refused.
bool fresh_enough(const json& event, std::int64_t now) {
    const auto at = event.find("at");
    if (at == event.end()) return false;
    // A negative clock counts as 0. Until "at" proves otherwise, the age is the whole of now, so a
    // float, negative or non-numeric "at" is judged as sent at 0.
    now = std::max<std::int64_t>(now, 0);
    std::uint64_t age = static_cast<std::uint64_t>(now);
    if (at->is_number_unsigned()) {
        const auto sent = at->get<std::uint64_t>();
        // With now 10000 and "at" 9850 the age is 150; an "at" of 10300 gives 0.
        age = sent >= static_cast<std::uint64_t>(now) ? 0 : static_cast<std::uint64_t>(now) - sent;
    } else if (at->is_number_integer() && at->get<std::int64_t>() >= 0) {
        const auto sent = at->get<std::int64_t>();
        age = sent >= now ? 0 : static_cast<std::uint64_t>(now - sent);
    }
    return age <= static_cast<std::uint64_t>(SEND_MAX_AGE_MS);
}

std::optional<wire::Packet> frame_of(const json& event) {
    const auto text = event.find("packet");
    if (text == event.end() || !text->is_string()) return std::nullopt;
    auto decoded = wire::read_frame_text(text->get_ref<const std::string&>());
    // Both the outer and the inner result must be present; otherwise the text was not a frame.
    if (!decoded || !*decoded) return std::nullopt;
    return std::move(**decoded);
}

bool carries_reserved_key(const wire::ControlMap& control) {
    for (const auto& [key, value] : control)
        if (is_reserved_control_key(key)) return true;
    return false;
}

// Kind 64 to one member: over the direct path when it takes the frame, else relayed by the server
// as a broadcast to that member. False when the frame is refused.
bool send_direct(const ComponentScope& scope, std::string_view peer, const wire::Packet& packet,
                 const wire::ControlMap& control, ComponentServices& services) {
    // A direct frame must be a peer frame addressed by "to" to exactly this member and must carry
    // no "op".
    if (!scope.members.contains(peer) || packet.kind != wire::KIND_PEER || control.find("to") != peer || control.find("op"))
        return false;
    if (services.routes.send_via_peer(peer, packet)) return true;
    // The relay adds "op:201\n"; a control that would then pass the limit is refused here.
    if (RELAY_PREFIX.size() + packet.control.size() > wire::MAX_CONTROL_LEN) return false;
    // The relayed frame is a request whose control is the prefix followed by the original control
    // bytes, with the same body.
    wire::Bytes control_bytes(RELAY_PREFIX.begin(), RELAY_PREFIX.end());
    control_bytes.insert(control_bytes.end(), packet.control.begin(), packet.control.end());
    services.routes.enqueue_packet(wire::make_packet(wire::KIND_REQUEST, control_bytes, packet.body));
    return true;
}

// Kind 16 with "op" 201 to members of the scope, handed to the server unchanged.
bool relay_allowed(const ComponentScope& scope, const wire::Packet& packet, const wire::ControlMap& control) {
    const auto to = control.find("to");
    return packet.kind == wire::KIND_REQUEST && control.find("op") == "201" && to && all_in_members(scope, *to);
}

}  // namespace

bool is_reserved_control_key(std::string_view key) {
    for (const auto reserved : RESERVED_CONTROL_KEYS)
        if (key == reserved) return true;
    return false;
}

std::optional<std::string> sender_of(std::optional<std::string_view> peer, const wire::ControlMap& control) {
    if (peer) return std::string(*peer);
    if (const auto from = control.find("from")) return std::string(*from);
    return std::nullopt;
}

bool all_in_members(const ComponentScope& scope, std::string_view to) {
    // With no members nothing is allowed, even an empty "to".
    if (scope.members.empty()) return false;
    for (std::size_t start = 0;;) {
        const auto comma = to.find(',', start);
        // Each comma-separated item must be a member: "a,b" needs both a and b, and a trailing
        // comma adds an empty item that must match too.
        const auto item = to.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (!scope.members.contains(item)) return false;
        if (comma == std::string_view::npos) return true;
        start = comma + 1;
    }
}

// False means the frame is not the component's: no active component, an unreadable control, a kind
// other than peer, no "type", or a type not subscribed to.
bool route_to_component(download::ComponentSlot& slot, const wire::Packet& packet, std::optional<std::string_view> peer) {
    const auto component = active_component(slot);
    if (!component) return false;
    const auto control = wire::parse_control(packet.control);
    if (!control || packet.kind != wire::KIND_PEER) return false;
    const auto type = control->find("type");
    if (!type) return false;
    {
        std::lock_guard lock(component->types_mutex);
        if (!component->subscribed_types.contains(*type)) return false;
    }
    // From here the frame is the component's, delivered or not.
    {
        std::lock_guard lock(component->scope_mutex);
        const auto room = control->find("roomId");
        const auto sender = sender_of(peer, *control);
        // A frame for another room, or from a sender who is not a member or cannot be named, is
        // claimed but dropped.
        if (!room || *room != component->scope.room_id || !sender || !component->scope.members.contains(*sender)) return true;
    }
    const auto frame = wire::encode_frame(packet);
    if (!frame) return true;
    send_to_component(*component, {{"method", "packet"},
                                   {"packet", base::encode_base64(*frame)},
                                   {"peer", peer ? json(std::string(*peer)) : json()}});
    return true;
}

void route_component_send(NativeComponent& component, const json& event, ComponentServices& services) {
    // Each check failing drops the event without telling the component.
    if (!fresh_enough(event, services.wall_clock_ms())) return;
    auto packet = frame_of(event);
    if (!packet) return;
    const auto control = wire::parse_control(packet->control);
    if (!control || carries_reserved_key(*control)) return;

    std::lock_guard lock(component.scope_mutex);
    const auto& scope = component.scope;
    // A component with no room set sends nothing.
    if (scope.room_id.empty() || control->find("roomId") != std::string_view(scope.room_id)) return;
    const auto peer = event.find("peer");
    // A string "peer" chooses a direct send; otherwise the frame must qualify as a relay to
    // members.
    if (peer != event.end() && peer->is_string()) {
        if (!send_direct(scope, peer->get_ref<const std::string&>(), *packet, *control, services)) return;
    } else {
        if (!relay_allowed(scope, *packet, *control)) return;
        services.routes.enqueue_packet(std::move(*packet));  // `control` is not read after this
    }
    // Sent only after a frame was handed on, reporting the link's queue delay.
    send_to_component(component, {{"method", "network"}, {"queuedMs", services.routes.link_queue_delay_ms()}});
}

void tell_network_changed(download::ComponentSlot& slot) {
    std::lock_guard lock(slot.active.mutex);
    if (slot.active.component) send_to_component(*slot.active.component, {{"method", "networkChanged"}});
}

}  // namespace vexa::extensions
