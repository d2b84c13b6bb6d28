#pragma once
// The 17-byte frame header and plain-frame encoding and decoding.
//
// Header, big-endian: magic 0xFCFC (2), total length (4), control length (4), body length (4),
// version 3 (1), kind (1), encrypted flag (1).
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "wire/bytes.hpp"
#include "wire/packet.hpp"

namespace vexa::wire {

inline constexpr std::size_t HEADER_LEN = 17;
inline constexpr std::uint16_t FRAME_MAGIC = 0xFCFC;
inline constexpr std::uint8_t FRAME_VERSION = 3;
inline constexpr std::size_t MAX_CONTROL_LEN = 4096;
inline constexpr std::size_t MAX_BODY_LEN = 65536;
// Key id and counter (12) and the GCM tag (16) of a sealed frame.
inline constexpr std::size_t SEAL_OVERHEAD = 28;
inline constexpr std::size_t MAX_PLAIN_FRAME_LEN = HEADER_LEN + MAX_CONTROL_LEN + MAX_BODY_LEN;  // 69,649
inline constexpr std::size_t MAX_SEALED_FRAME_LEN = MAX_PLAIN_FRAME_LEN + SEAL_OVERHEAD;         // 69,677

// Header field offsets.
inline constexpr std::size_t OFFSET_TOTAL_LENGTH = 2;
inline constexpr std::size_t OFFSET_CONTROL_LENGTH = 6;
inline constexpr std::size_t OFFSET_BODY_LENGTH = 10;
inline constexpr std::size_t OFFSET_VERSION = 14;
inline constexpr std::size_t OFFSET_KIND = 15;
inline constexpr std::size_t OFFSET_ENCRYPTED = 16;

using FrameHeaderBytes = std::array<std::uint8_t, HEADER_LEN>;

// Validates the first 17 bytes and answers the declared total length. It does not compare that total
// with the buffer's length: callers do.
std::expected<std::uint32_t, std::string> check_frame_header(ByteView frame);

// The header of `packet` as a plain (encrypted false) or sealed frame, validated by check_frame_header.
std::expected<FrameHeaderBytes, std::string> write_frame_header(const Packet& packet, bool encrypted);

// Header, control, body.
std::expected<Bytes, std::string> encode_frame(const Packet& packet);

// One whole plain frame; sealed frames are opened by open_sealed_frame.
std::expected<Packet, std::string> decode_frame(ByteView frame);

}  // namespace vexa::wire
