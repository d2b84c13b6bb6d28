#pragma once
// A frame as the page bridge carries it ("send" to the server, "sendPeer" to a member): one plain
// frame as standard base64 text.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "wire/packet.hpp"

namespace vexa::wire {

// The longest frame text that is decoded at all.
inline constexpr std::size_t MAX_SEND_TEXT = 100000;

// Nothing for a text longer than MAX_SEND_TEXT: a soft failure, the method answers false without
// decoding. "报文无效" when it is not base64; decode_frame's text when the bytes are not one plain frame.
std::expected<std::optional<Packet>, std::string> read_frame_text(std::string_view text);

}  // namespace vexa::wire
