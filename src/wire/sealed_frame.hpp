#pragma once
// Sealed frames (encrypted flag 1):
//   header (17, lengths of the plaintext control and body, total + 28) | key id (4) | counter (8) |
//   AES-256-GCM ciphertext of control || body | tag (16)
// The 17 header bytes are the additional authenticated data.
#include <expected>
#include <string>

#include "wire/bytes.hpp"
#include "wire/packet.hpp"
#include "wire/session_cipher.hpp"

namespace vexa::wire {

// nonce (12) || ciphertext || tag (16) of `plaintext` under the send direction, which moves on by one.
std::expected<Bytes, std::string> seal_payload(CipherDirection& send, ByteView aad, ByteView plaintext);

std::expected<Bytes, std::string> encode_sealed_frame(CipherDirection& send, const Packet& packet);

// Checks, in order: header, byte count, sealed flag and key id ("Cipher mismatch"), counter and the
// replay rule ("Replay"), tag ("Authentication failed"). Every refusal leaves `receive` unchanged.
std::expected<Packet, std::string> open_sealed_frame(CipherDirection& receive, ByteView frame, ReplayMode mode);

}  // namespace vexa::wire
