#pragma once
// Standard base64 (RFC 4648 section 4) with padding: how bytes cross the page bridge and how peer
// keys arrive.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::base {

std::string encode_base64(std::span<const std::uint8_t> bytes);

// The text of the parts one after the other, as if they were one span: a frame crosses to the
// page from its header, control and body without being joined first.
std::string encode_base64(std::span<const std::span<const std::uint8_t>> parts);

// The same written over `text`, whose buffer is kept: a caller that encodes again and again
// allocates only when a text outgrows the ones before it.
void encode_base64_into(std::span<const std::span<const std::uint8_t>> parts, std::string& text);

// Only the canonical form decodes: padded to a multiple of four, no white space, no other
// alphabet, unused trailing bits zero. Anything else gives nothing, and no partly decoded bytes
// are left behind (the text may carry key material).
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace vexa::base
