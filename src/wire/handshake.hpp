#pragma once
// The client's side of the TCP link's key agreement.
//
//   client -> HELLO (kind 1, 17 bytes)
//   server -> SERVER_HELLO (kind 2): server random (32) || server key (DER SubjectPublicKeyInfo)
//   client -> identity frame (kind 3): 00 7B || share (123) || key id, counter 0 || sealed identity || tag
//
// Keys come from HKDF-SHA-256 with ikm = X of the P-256 Diffie-Hellman product, salt =
// SHA-256(server random || client random), info = "vexa-room/tcp/v3" || transcript hash; the client
// is the initiator. The TCP handshake does not authenticate the server: the TLS transport does that.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/random_source.hpp"
#include "wire/bytes.hpp"
#include "wire/p256.hpp"
#include "wire/session_cipher.hpp"
#include "wire/sha256.hpp"

namespace vexa::wire {

inline constexpr std::size_t HANDSHAKE_RANDOM_LEN = 32;
// Client random (32) || the client's ephemeral public key as SubjectPublicKeyInfo (91).
inline constexpr std::size_t HANDSHAKE_SHARE_LEN = HANDSHAKE_RANDOM_LEN + P256_SPKI_LEN;  // 123
inline constexpr std::size_t MIN_SERVER_HELLO_BODY = 33;
inline constexpr std::size_t MAX_SERVER_HELLO_BODY = 256;
inline constexpr std::string_view TCP_KEY_INFO = "vexa-room/tcp/v3";

using HandshakeShare = std::array<std::uint8_t, HANDSHAKE_SHARE_LEN>;
using TranscriptHash = Sha256Digest;

// Client random drawn from `random`, then the public key of `secret`.
HandshakeShare make_handshake_share(const EphemeralSecret& secret, base::RandomSource& random);

// SHA-256 of the HELLO frame as sent, the SERVER_HELLO frame as received (header included) and the
// first 19 + 123 bytes of the identity frame (header, share length, share).
TranscriptHash transcript_hash(ByteView hello_frame, ByteView server_hello_frame, ByteView identity_prefix);

// "Invalid server key" for a SERVER_HELLO body outside 33..256 bytes, "Invalid P256 key" for a key
// that parse_p256_spki refuses. The Diffie-Hellman secret is wiped on every path.
std::expected<SessionCipher, std::string> derive_link_cipher(const EphemeralSecret& secret, ByteView server_hello_body,
                                                             const HandshakeShare& share,
                                                             const TranscriptHash& transcript);

struct IdentityFrame {
    Bytes frame;           // to be written whole
    SessionCipher cipher;  // send counter already at 1: counter 0 sealed the identity
};

// Builds and seals the identity frame after SERVER_HELLO. `server_hello_frame` is the whole frame
// exactly as received (the caller has checked that it is a plain kind-2 frame with empty control);
// `identity_json` is the compact JSON of the identity. Errors, in this order: "Invalid frame length"
// (identity too large for one frame), then those of derive_link_cipher.
std::expected<IdentityFrame, std::string> build_identity_frame(const EphemeralSecret& secret,
                                                               base::RandomSource& random, ByteView hello_frame,
                                                               ByteView server_hello_frame,
                                                               std::string_view identity_json);

}  // namespace vexa::wire
