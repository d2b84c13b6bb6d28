// A component's output as the host reads it: the input is split at line feeds and each line goes
// through the reader's line handler, against a component scoped to one room with two members and
// with calls 0 to 3 waiting. Whatever the lines say, every page event must carry the component's
// session and none of the link's or the downloads' types, every frame that leaves must be a valid
// frame of the scope's room without a reserved control key, and the subscriptions and the
// component's queue must stay within their bounds.
#include <cstdlib>
#include <string_view>

#include "extensions/component_output.hpp"
#include "extensions/component_routing.hpp"
#include "extensions/testing/component_rig.hpp"
#include "wire/frame.hpp"

namespace {

using namespace vexa;
using namespace vexa::extensions;

const std::string ROOM = "0123456789abcdef0123456789abcdef";

struct Discard final : ReplySender {
    void send(CallOutcome) override {}
};

void check_frame(const wire::Packet& packet) {
    if (!wire::encode_frame(packet)) std::abort();
    const auto control = wire::parse_control(packet.control);
    if (!control || control->find("roomId") != std::string_view(ROOM)) std::abort();
    for (const auto& [key, value] : *control)
        if (is_reserved_control_key(key)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    testing::ServiceRig rig;
    testing::IdleComponent idle;
    auto& component = *idle.component;
    component.scope = {ROOM, {"a0000000000000000000000000000001", "b0000000000000000000000000000002"}};
    for (std::uint64_t id = 0; id < 4; ++id) component.pending_calls.emplace(id, std::make_unique<Discard>());
    rig.routes.direct_takes = size % 2 == 0;

    ReadySignal ready;
    std::weak_ptr<ComponentServices> services = rig.services;
    ReaderState reader{component, ready, services};
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        const auto feed = input.find('\n');
        const auto line = input.substr(0, feed);
        input = feed == std::string_view::npos ? std::string_view() : input.substr(feed + 1);
        if (!handle_component_line(line, reader)) break;
    }

    for (const auto& event : rig.events.events()) {
        if (!event.is_object() || event.value("componentSession", "") != component.session) std::abort();
        const auto type = event.find("type");
        if (type != event.end() && type->is_string() && is_reserved_event_type(type->get<std::string>())) std::abort();
        (void)component_line(event);
    }
    if (component.subscribed_types.size() > MAX_SUBSCRIBED_TYPES) std::abort();
    for (const auto& type : component.subscribed_types)
        if (type.size() > MAX_SUBSCRIBED_TYPE_LEN) std::abort();
    for (const auto& [peer, packet] : rig.routes.direct) {
        if (packet.kind != wire::KIND_PEER || !component.scope.members.contains(peer)) std::abort();
        check_frame(packet);
    }
    for (const auto& packet : rig.routes.queued) {
        if (packet.kind != wire::KIND_REQUEST) std::abort();
        check_frame(packet);
    }
    if (idle.drain().size() > COMPONENT_QUEUE_CAPACITY) std::abort();
    return 0;
}
