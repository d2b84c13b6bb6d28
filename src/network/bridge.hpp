#pragma once
// The link's share of the page methods "connect", "send" and "disconnect": argument checks with
// their texts, then start, enqueue or stop. The shell's dispatcher passes the call's argument list
// (a JSON array) and answers the page with the result: a JSON value, or an error text.
#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "network/link_settings.hpp"
#include "network/link_state.hpp"

namespace vexa::network {

using BridgeAnswer = std::expected<nlohmann::json, std::string>;

// Argument 0: the identity as the JSON text of an object. "参数无效" when it is missing or not a
// string, "参数格式无效" when its text is not one JSON text, "身份无效" when that is not an object.
// Otherwise starts a new link with `settings` (stopping any running one silently) and answers true.
BridgeAnswer bridge_connect(const std::shared_ptr<LinkState>& link, const nlohmann::json& args, LinkSettings settings);

// Argument 0: one plain frame as standard base64. "参数无效" when it is not a string; then the frame
// text's checks (wire::read_frame_text: false when over the limit). Otherwise whether it was queued.
BridgeAnswer bridge_send(LinkState& link, const nlohmann::json& args);

// Stops the link; no "closed" event follows. Always true. The method's other duties (the native
// component's window state, the direct peers) belong to their own services.
BridgeAnswer bridge_disconnect(LinkState& link);

}  // namespace vexa::network
