#pragma once
// Standard base64 (RFC 4648 alphabet with "+" and "/"), strict: "=" padding required and canonical,
// no white space, no non-zero trailing bits. Frames cross the bridge this way and peer keys arrive so.
#include <optional>
#include <string>
#include <string_view>

#include "wire/bytes.hpp"

namespace vexa::wire {

std::string encode_base64(ByteView bytes);

// Nothing for any text that is not the canonical encoding of some bytes. A refused text leaves no
// partly decoded bytes behind (keys are decoded with this).
std::optional<Bytes> decode_base64(std::string_view text);

}  // namespace vexa::wire
