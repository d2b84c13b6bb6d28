#include "wire/hex_id.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace vexa::wire {

bool is_hex_id(std::string_view text) {
    return text.size() == HEX_ID_LEN &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

std::string random_hex_id(platform::RandomSource& random) {
    std::array<std::uint8_t, HEX_ID_LEN / 2> bytes{};
    random.fill(bytes);
    return to_hex(bytes);
}

}  // namespace vexa::wire
