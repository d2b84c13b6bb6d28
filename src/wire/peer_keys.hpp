#pragma once
// Keys of a direct peer, from the master key and context the room server gave both members.
//
// HKDF-SHA-256 with ikm = the 32-byte master key, salt = SHA-256 of the context's 32 ASCII
// characters, info = "vexa-room/udp/v3"; the two members use opposite initiator flags.
#include <expected>
#include <string>
#include <string_view>

#include "wire/session_cipher.hpp"

namespace vexa::wire {

inline constexpr std::string_view UDP_KEY_INFO = "vexa-room/udp/v3";
inline constexpr std::size_t PEER_MASTER_KEY_LEN = 32;

// `master_base64` must be canonical standard base64 ("Invalid key"), decoding to 32 bytes, and
// `context` an id of 32 lower-case hexadecimal characters ("Invalid UDP key"). The decoded master key
// is wiped before this returns.
std::expected<SessionCipher, std::string> derive_peer_cipher(std::string_view master_base64, std::string_view context,
                                                             bool initiator);

}  // namespace vexa::wire
