/*
 * Shared byte types, text and byte views over the same storage, big-endian coding of 32- and
 * 64-bit fields, and a guard that wipes a buffer when its scope ends.
 */
#pragma once
// Byte strings and the big-endian integers every frame field uses.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>

namespace vexa::wire {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// No copy is made: the view is valid only while the text's storage lives.
inline ByteView bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view text_of(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Most significant byte first: 0x01020304 is written as 01 02 03 04.
inline void put_u32(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

inline std::uint32_t get_u32(const std::uint8_t* in) {
    // Each byte is widened to 32 bits before shifting; otherwise a byte of 0x80 or more would
    // shift through a signed int.
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) |
           std::uint32_t{in[3]};
}

inline void put_u64(std::uint8_t* out, std::uint64_t value) {
    // The high half comes first, so 64-bit fields are big-endian as well.
    put_u32(out, static_cast<std::uint32_t>(value >> 32));
    put_u32(out + 4, static_cast<std::uint32_t>(value));
}

inline std::uint64_t get_u64(const std::uint8_t* in) {
    return (std::uint64_t{get_u32(in)} << 32) | get_u32(in + 4);
}

// Overwrites a buffer with zeros when the scope ends, on every path out of it. For key material.
class WipeOnExit {
public:
    // The guard keeps only a view, so the buffer must outlive it.
    explicit WipeOnExit(std::span<std::uint8_t> bytes) : bytes_(bytes) {}
    // Copying is deleted so that only one guard wipes a given span.
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() {
        // OPENSSL_cleanse is used because a plain store into memory about to die may be optimised
        // away.
        if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    }

private:
    std::span<std::uint8_t> bytes_;
};

}  // namespace vexa::wire
