#include "network/bridge.hpp"

#include "network/link_texts.hpp"
#include "wire/frame_text.hpp"

namespace vexa::network {

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

const nlohmann::json* first_string(const nlohmann::json& args) {
    if (!args.is_array() || args.empty() || !args[0].is_string()) return nullptr;
    return &args[0];
}

}  // namespace

BridgeAnswer bridge_connect(const std::shared_ptr<LinkState>& link, const nlohmann::json& args, LinkSettings settings) {
    const auto* text = first_string(args);
    if (!text) return fail(link_text::invalid_argument);
    auto identity = nlohmann::json::parse(text->get_ref<const std::string&>(), nullptr, false);
    if (identity.is_discarded()) return fail(link_text::invalid_argument_format);
    if (!identity.is_object()) return fail(link_text::invalid_identity);
    start_link(link, std::move(settings), std::move(identity));
    return true;
}

BridgeAnswer bridge_send(LinkState& link, const nlohmann::json& args) {
    const auto* text = first_string(args);
    if (!text) return fail(link_text::invalid_argument);
    auto packet = wire::read_frame_text(text->get_ref<const std::string&>());
    if (!packet) return std::unexpected(std::move(packet.error()));
    if (!*packet) return false;
    return enqueue_packet(link, std::move(**packet));
}

BridgeAnswer bridge_disconnect(LinkState& link) {
    stop_link(link);
    return true;
}

}  // namespace vexa::network
