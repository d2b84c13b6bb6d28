// Room frames offered to a running component, as the server link and the UDP thread offer them,
// driven by a script of steps [op][length, 2 bytes big-endian][bytes]:
//   op 0: the bytes are a frame from the server link
//   op 1: the bytes are a frame from a direct peer (bits 2-3 of the op byte: Alice, Bob, or Carol,
//         who is no member)
//   op 2: the bytes are [kind][control length, 2 bytes][control][body], a frame built without a
//         header, from the link or (bit 2) from Alice
//   op 3: the component's state changes: the first byte's bits 0-1 pick its scope (the room with
//         Alice and Bob, the room with nobody, another room with Alice, no room), bit 2 ends its
//         output, bit 4 takes it out of its slot or puts it back, and the rest, split at commas,
//         are the types it subscribes to (when bit 3 is set)
// Whatever comes, the answer must be "consumed" exactly for a kind-64 frame whose control parses
// and carries a type the component in the slot subscribed to, and the component hears exactly the consumed frames of its
// scope's room from one of its members, each once, whole, with the peer it came from.
//
// max_len 70000: one frame at the largest plain size (69,649 bytes) and its step.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_steps.hpp"
#include "base/base64.hpp"
#include "extensions/component_routing.hpp"
#include "extensions/testing/component_rig.hpp"
#include "wire/frame.hpp"

namespace {

using namespace vexa;
using namespace vexa::extensions;
using nlohmann::json;

const std::string ROOM = "0123456789abcdef0123456789abcdef";
const std::string OTHER_ROOM = "fedcba9876543210fedcba9876543210";
const std::string ALICE = "a0000000000000000000000000000001";
const std::string BOB = "b0000000000000000000000000000002";
const std::string CAROL = "c0000000000000000000000000000003";

const ComponentScope SCOPES[] = {{ROOM, {ALICE, BOB}}, {ROOM, {}}, {OTHER_ROOM, {ALICE}}, {"", {}}};
const std::string* const PEERS[] = {&ALICE, &BOB, &CAROL, &CAROL};

std::optional<wire::Packet> built_packet(wire::ByteView bytes) {
    if (bytes.size() < 3) return std::nullopt;
    const std::size_t control = std::min<std::size_t>(bytes.size() - 3, std::size_t{bytes[1]} << 8 | bytes[2]);
    const auto rest = bytes.subspan(3);
    return wire::make_packet(bytes[0], rest.first(control), rest.subspan(control));
}

void change_component(download::ComponentSlot& slot, const std::shared_ptr<NativeComponent>& running,
                      std::string_view bytes) {
    if (bytes.empty()) return;
    const auto flags = static_cast<std::uint8_t>(bytes[0]);
    NativeComponent& component = *running;
    if (flags & 16) {
        std::lock_guard lock(slot.active.mutex);
        slot.active.component = slot.active.component ? nullptr : running;
    }
    {
        std::lock_guard lock(component.scope_mutex);
        component.scope = SCOPES[flags & 3];
    }
    if (flags & 4) component.exited = true;
    if (flags & 8) {
        std::set<std::string, std::less<>> types;
        for (std::string_view rest = bytes.substr(1);;) {
            const auto comma = rest.find(',');
            types.emplace(rest.substr(0, comma));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        std::lock_guard lock(component.types_mutex);
        component.subscribed_types = std::move(types);
    }
}

// Offers the frame and checks the answer and what the component heard against the rules.
void offer(download::ComponentSlot& slot, testing::IdleComponent& idle, const wire::Packet& packet,
           std::optional<std::string_view> peer) {
    NativeComponent& component = *idle.component;
    bool in_slot = false;
    {
        std::lock_guard lock(slot.active.mutex);
        in_slot = slot.active.component != nullptr;
    }
    const auto control = wire::parse_control(packet.control);
    const auto type = control ? control->find("type") : std::nullopt;
    bool subscribed = false;
    if (type) {
        std::lock_guard lock(component.types_mutex);
        subscribed = component.subscribed_types.contains(*type);
    }
    const bool consumed = in_slot && packet.kind == wire::KIND_PEER && subscribed;

    bool for_component = false;
    if (consumed && !component.exited) {
        // The peer a frame came from is its sender; through the server, its "from" is.
        const auto sender = peer ? peer : control->find("from");
        std::lock_guard lock(component.scope_mutex);
        for_component = control->find("roomId") == std::string_view(component.scope.room_id) && sender &&
                        component.scope.members.contains(*sender);
    }
    const auto frame = wire::encode_frame(packet);
    for_component = for_component && frame.has_value();

    if (route_to_component(slot, packet, peer) != consumed) std::abort();
    const auto heard = idle.drain();
    if (heard.size() != (for_component ? 1u : 0u)) std::abort();
    if (!for_component) return;
    const json expected{{"method", "packet"},
                        {"packet", base::encode_base64(*frame)},
                        {"peer", peer ? json(std::string(*peer)) : json()}};
    if (heard[0] != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    testing::IdleComponent idle;
    idle.component->scope = SCOPES[0];
    idle.component->subscribed_types = {"move", "chat"};
    download::ComponentSlot slot{"/unused"};
    slot.active.component = idle.component;

    fuzzing::Steps steps(wire::ByteView(data, size));
    while (const auto step = steps.next()) {
        const auto [op, bytes] = *step;
        switch (op & 3) {
            case 0:
                if (const auto packet = wire::decode_frame(bytes)) offer(slot, idle, *packet, std::nullopt);
                break;
            case 1:
                if (const auto packet = wire::decode_frame(bytes)) offer(slot, idle, *packet, *PEERS[op >> 2 & 3]);
                break;
            case 2:
                if (const auto packet = built_packet(bytes))
                    offer(slot, idle, *packet, (op & 4) ? std::optional<std::string_view>(ALICE) : std::nullopt);
                break;
            default:
                change_component(slot, idle.component,
                                 std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
                break;
        }
    }
    return 0;
}
