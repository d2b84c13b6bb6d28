/*
 * Turns each byte into two lower-case digits, high half first, so 0x3a gives "3a".
 */
#include "base/hex.hpp"

namespace vexa::base {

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

}  // namespace vexa::base
