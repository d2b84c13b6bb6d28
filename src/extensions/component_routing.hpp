#pragma once
// Room frames to and from a component, within the scope the page last gave it: inbound kind-64
// frames of the types it subscribed to, and the frames it sends, directly to a member or relayed
// through the server.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "extensions/component_services.hpp"
#include "download/component_slot.hpp"
#include "extensions/native_component.hpp"
#include "wire/control.hpp"
#include "wire/packet.hpp"

namespace vexa::extensions {

// Control keys a component's frame may not carry: the server and the page set them.
bool is_reserved_control_key(std::string_view key);

// The direct sender when the frame came from a peer, else the control's "from", else nothing.
std::optional<std::string> sender_of(std::optional<std::string_view> peer, const wire::ControlMap& control);

// True when the scope has members and every comma-separated item of `to` (untrimmed) is one.
bool all_in_members(const ComponentScope& scope, std::string_view to);

// Offers an inbound frame (from the server link, or from `peer` over the direct path) to the
// running component. True when the frame is the component's: kind 64 of a type it subscribed to;
// such a frame reaches the component only from a member of its scope's room, and never the page.
bool route_to_component(download::ComponentSlot& slot, const wire::Packet& packet, std::optional<std::string_view> peer);

// A component's {"event":"send"} line: checked for age, frame and scope, then sent directly or
// relayed; the component then hears the link's queue delay. A refused frame is dropped silently.
void route_component_send(NativeComponent& component, const nlohmann::json& event, ComponentServices& services);

// After a change of the local addresses: the running component, unless it has ended, hears
// {"method":"networkChanged"} (a refused message is dropped).
void tell_network_changed(download::ComponentSlot& slot);

}  // namespace vexa::extensions
