/*
 * Turns a base64 master key and a hexadecimal context into a peer session cipher. It checks both
 * inputs first, then hashes the context into the salt for the key schedule.
 */
#include "wire/peer_keys.hpp"

#include "base/base64.hpp"
#include "wire/error_text.hpp"
#include "wire/hex_id.hpp"
#include "wire/key_schedule.hpp"
#include "wire/sha256.hpp"

namespace vexa::wire {

std::expected<SessionCipher, std::string> derive_peer_cipher(std::string_view master_base64, std::string_view context,
                                                             bool initiator) {
    auto master = base::decode_base64(master_base64);
    // Decoding is checked before the context, so a bad key together with a bad context reports
    // "Invalid key".
    if (!master) return fail(error_text::invalid_key);
    // Created right after decoding, so the master bytes are wiped on every return below, the
    // length and context refusal included.
    const WipeOnExit wipe(*master);
    if (master->size() != PEER_MASTER_KEY_LEN || !is_hex_id(context)) return fail(error_text::invalid_udp_key);
    const Sha256Digest salt = sha256({bytes_of(context)});
    return derive_session_cipher(std::span<const std::uint8_t, SCHEDULE_IKM_LEN>(master->data(), SCHEDULE_IKM_LEN),
                                 salt, bytes_of(UDP_KEY_INFO), initiator);
}

}  // namespace vexa::wire
