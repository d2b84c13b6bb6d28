#pragma once
// 32-character lower-case hexadecimal ids: client ids, chunked-message ids, heartbeat ping ids.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/random_source.hpp"

namespace vexa::wire {

inline constexpr std::size_t HEX_ID_LEN = 32;

// Exactly 32 bytes of 0-9 and a-f; upper-case letters are refused.
bool is_hex_id(std::string_view text);

// 16 random bytes as 32 lower-case hexadecimal digits.
std::string random_hex_id(base::RandomSource& random);

}  // namespace vexa::wire
