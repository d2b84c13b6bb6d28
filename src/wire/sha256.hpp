#pragma once
// SHA-256 over the concatenation of byte strings (transcripts and salts).
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "wire/bytes.hpp"

namespace vexa::wire {

inline constexpr std::size_t SHA256_LEN = 32;
using Sha256Digest = std::array<std::uint8_t, SHA256_LEN>;

Sha256Digest sha256(std::initializer_list<ByteView> parts);

// The SHA-256 of `bytes` as 64 lower-case hexadecimal characters (file and namespace hashes).
std::string sha256_hex(ByteView bytes);

}  // namespace vexa::wire
