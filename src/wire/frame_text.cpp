/*
 * Turns one base64 text from the page bridge into a packet. A text over MAX_SEND_TEXT yields an
 * empty success before any decoding, bad base64 yields the frame-text error, and any other text
 * gets decode_frame's result.
 */
#include "wire/frame_text.hpp"

#include "base/base64.hpp"
#include "wire/error_text.hpp"
#include "wire/frame.hpp"

namespace vexa::wire {

std::expected<std::optional<Packet>, std::string> read_frame_text(std::string_view text) {
    if (text.size() > MAX_SEND_TEXT) return std::nullopt;
    const auto bytes = base::decode_base64(text);
    if (!bytes) return fail(error_text::frame_text_invalid);
    auto packet = decode_frame(*bytes);
    if (!packet) return std::unexpected(std::move(packet.error()));
    return std::move(*packet);
}

}  // namespace vexa::wire
