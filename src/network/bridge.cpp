/*
 * Turns the page's connect, send and disconnect calls into link actions after checking their
 * arguments.
 */
#include "network/bridge.hpp"

#include "network/link_texts.hpp"
#include "base/bridge_args.hpp"
#include "wire/error_text.hpp"
#include "wire/frame_text.hpp"

namespace vexa::network {

BridgeAnswer bridge_connect(const std::shared_ptr<LinkState>& link, const nlohmann::json& args, LinkSettings settings) {
    // Argument 0 must be a string holding one JSON text.
    auto identity = base::arg_json(args);
    if (!identity) return std::unexpected(std::move(identity.error()));
    // Parsing succeeded, but arrays, strings and null are still refused as identities.
    if (!identity->is_object()) return wire::fail(link_text::invalid_identity);
    start_link(link, std::move(settings), std::move(*identity));
    return true;
}

BridgeAnswer bridge_send(LinkState& link, const nlohmann::json& args) {
    const auto text = base::arg_string(args, 0);
    if (!text) return std::unexpected(text.error());
    auto packet = wire::read_frame_text(*text);
    if (!packet) return std::unexpected(std::move(packet.error()));
    // A frame that reads but yields nothing (over the limit) answers false and queues nothing.
    if (!*packet) return false;
    // True only while a link is running and accepts the packet.
    return enqueue_packet(link, std::move(**packet));
}

BridgeAnswer bridge_disconnect(LinkState& link) {
    stop_link(link);
    return true;
}

}  // namespace vexa::network
