/*
 * Checks and makes the 32-digit lower-case hexadecimal ids; a random id is half as many random
 * bytes, each spelled as two digits.
 */
#include "wire/hex_id.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/hex.hpp"

namespace vexa::wire {

bool is_hex_id(std::string_view text) {
    return text.size() == HEX_ID_LEN &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string random_hex_id(base::RandomSource& random) {
    std::array<std::uint8_t, HEX_ID_LEN / 2> bytes{};
    random.fill(bytes);
    return base::to_hex(bytes);
}

}  // namespace vexa::wire
