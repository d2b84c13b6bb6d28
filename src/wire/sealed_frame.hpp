#pragma once
// Sealed frames (encrypted flag 1):
//   header (17, lengths of the plaintext control and body, total + 28) | key id (4) | counter (8) |
//   AES-256-GCM ciphertext of control || body | tag (16)
// The 17 header bytes are the additional authenticated data.
#include <cstddef>
#include <expected>
#include <span>
#include <string>

#include "wire/bytes.hpp"
#include "wire/packet.hpp"
#include "wire/session_cipher.hpp"

namespace vexa::wire {

// nonce (12) || ciphertext || tag (16) of `plaintext` under the send direction, which moves on by one.
std::expected<Bytes, std::string> seal_payload(CipherDirection& send, ByteView aad, ByteView plaintext);

std::expected<Bytes, std::string> encode_sealed_frame(CipherDirection& send, const Packet& packet);

// The same into `out`, which must hold at least the sealed frame's bytes (header, control, body and
// SEAL_OVERHEAD): the sealed frame's length, or the error of encode_sealed_frame; nothing is sealed,
// and no counter value used, when `out` is too small ("Encryption failed").
std::expected<std::size_t, std::string> encode_sealed_frame_into(CipherDirection& send, const Packet& packet,
                                                                 std::span<std::uint8_t> out);

// Checks, in order: header, byte count, sealed flag and key id ("Cipher mismatch"), counter and the
// replay rule ("Replay"), tag ("Authentication failed"). Every refusal leaves `receive` unchanged.
std::expected<Packet, std::string> open_sealed_frame(CipherDirection& receive, ByteView frame, ReplayMode mode);

// The same into `packet`, whose buffers are kept: a receiver that opens datagram after datagram
// allocates only when one outgrows those before it. After any refusal `packet` is empty (kind 0, no
// control, no body) and the bytes it held are wiped.
std::expected<void, std::string> open_sealed_frame_into(CipherDirection& receive, ByteView frame, ReplayMode mode,
                                                        Packet& packet);

}  // namespace vexa::wire
