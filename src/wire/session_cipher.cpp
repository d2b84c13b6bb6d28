/*
 * Seals and opens frames for one direction: each frame is a nonce built from the key id and this
 * direction's counter, then the ciphertext, then the tag. Both seal and open check their input
 * first, let the key do the cryptography, and change the counter or window only after it succeeds.
 */
#include "wire/session_cipher.hpp"

#include <algorithm>

#include "wire/error_text.hpp"

namespace vexa::wire {

CipherDirection::CipherDirection(const KeyId& key_id, std::span<const std::uint8_t, AES_256_KEY_LEN> key)
    : key_id_(key_id), key_(key) {}

CipherDirection new_cipher_direction(std::span<const std::uint8_t, AES_256_KEY_LEN> key, const KeyId& key_id) {
    return CipherDirection(key_id, key);
}

// std::max keeps the counter from moving back.
void CipherDirection::advance_to(std::uint64_t counter) { counter_ = std::max(counter_, counter); }

std::expected<void, std::string> CipherDirection::seal(ByteView aad, std::span<const ByteView> plaintext,
                                                      std::span<std::uint8_t> out) {
    // Sealing MAX_COUNTER itself is allowed; afterwards the counter is one past it and every later
    // seal fails here.
    if (counter_ > MAX_COUNTER) return fail(error_text::session_exhausted);
    if (out.size() < GCM_NONCE_LEN + GCM_TAG_LEN) return fail(error_text::encryption_failed);

    std::copy(key_id_.begin(), key_id_.end(), out.begin());
    put_u64(out.data() + KEY_ID_LEN, counter_);
    const auto nonce = out.first<GCM_NONCE_LEN>();
    // For a 100-byte out, the ciphertext is the 72 bytes from offset 12; the tag takes the last
    // 16.
    const auto ciphertext = out.subspan(GCM_NONCE_LEN, out.size() - GCM_NONCE_LEN - GCM_TAG_LEN);
    const auto tag = out.last<GCM_TAG_LEN>();
    // The key refuses input over the GCM limits and a ciphertext room that differs from the plaintext.
    if (!key_.seal(nonce, aad, plaintext, ciphertext, tag)) return fail(error_text::encryption_failed);
    ++counter_;
    return {};
}

std::expected<void, std::string> CipherDirection::open(ByteView aad, ByteView sealed,
                                                      std::span<const std::span<std::uint8_t>> plaintext,
                                                      ReplayMode mode) {
    // This also keeps the ciphertext length computed below from wrapping below zero.
    if (sealed.size() < GCM_NONCE_LEN + GCM_TAG_LEN) return fail(error_text::truncated_frame);
    if (!std::equal(key_id_.begin(), key_id_.end(), sealed.begin())) return fail(error_text::cipher_mismatch);
    const std::uint64_t counter = get_u64(sealed.data() + KEY_ID_LEN);
    if (counter > MAX_COUNTER) return fail(error_text::replay);
    // Stream mode takes only the exact next counter, so a gap or a repeat is a replay. Datagram
    // mode leaves the decision to the window.
    const bool fresh = mode == ReplayMode::stream ? counter == counter_ : window_.admits(counter);
    if (!fresh) return fail(error_text::replay);

    const auto nonce = sealed.first<GCM_NONCE_LEN>();
    const auto ciphertext = sealed.subspan(GCM_NONCE_LEN, sealed.size() - GCM_NONCE_LEN - GCM_TAG_LEN);
    const auto tag = sealed.last<GCM_TAG_LEN>();
    // The replay state changes only after the tag verifies, so a forged frame cannot use up a
    // counter.
    if (!key_.open(nonce, aad, ciphertext, tag, plaintext)) return fail(error_text::authentication_failed);

    if (mode == ReplayMode::stream) {
        ++counter_;
    } else {
        window_.accept(counter);
    }
    return {};
}

}  // namespace vexa::wire
