#pragma once
// Bytes as lower-case hexadecimal text.
#include <cstdint>
#include <span>
#include <string>

namespace vexa::base {

// Two lower-case digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace vexa::base
