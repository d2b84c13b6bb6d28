#pragma once
// Strict UTF-8 validation (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
#include <cstdint>
#include <span>
#include <string_view>

namespace vexa::base {

bool is_valid_utf8(std::span<const std::uint8_t> bytes);

inline bool is_valid_utf8(std::string_view text) {
    return is_valid_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace vexa::base
