#include "wire/hex_id.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace vexa::wire {

bool is_hex_id(std::string_view text) {
    return text.size() == HEX_ID_LEN &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string random_hex_id(platform::RandomSource& random) {
    static constexpr char digits[] = "0123456789abcdef";
    std::array<std::uint8_t, HEX_ID_LEN / 2> bytes{};
    random.fill(bytes);
    std::string id;
    id.reserve(HEX_ID_LEN);
    for (const auto b : bytes) {
        id.push_back(digits[b >> 4]);
        id.push_back(digits[b & 0x0F]);
    }
    return id;
}

}  // namespace vexa::wire
