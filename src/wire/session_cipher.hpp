#pragma once
// Cipher state of one encrypted session: a send and a receive direction, each with its own AES-256-GCM
// key and key id. Nonce = key id (4 bytes) || counter (8 bytes, big-endian).
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "wire/aes_gcm.hpp"
#include "wire/bytes.hpp"
#include "wire/replay_window.hpp"

namespace vexa::wire {

// The highest counter ever sealed or accepted; nonce bytes 4 to 7 are therefore always zero.
inline constexpr std::uint64_t MAX_COUNTER = 0xFFFFFFFE;
inline constexpr std::size_t KEY_ID_LEN = 4;
inline constexpr std::size_t COUNTER_LEN = 8;

using KeyId = std::array<std::uint8_t, KEY_ID_LEN>;

// Stream: frames arrive in order and must carry exactly the next counter (TCP link).
// Datagram: loss and reordering are tolerated within a window of 256 counters (peer datagrams).
enum class ReplayMode { stream, datagram };

// One direction of an encrypted session. Sealing and opening change it, so it has one user at a time.
// A failed seal or open changes nothing.
class CipherDirection {
public:
    const KeyId& key_id() const { return key_id_; }
    // Send: the counter the next seal uses. Receive in stream mode: the counter the next frame must carry.
    std::uint64_t counter() const { return counter_; }
    // Datagram mode: the highest counter accepted, absent until the first datagram.
    std::optional<std::uint64_t> highest() const { return window_.highest(); }
    // Datagram mode: how many counters of the window were accepted (at most 256).
    std::size_t seen_count() const { return window_.seen_count(); }

    // Moves the counter forward to `counter`; never moves it back, so no nonce can be used twice.
    void advance_to(std::uint64_t counter);

    // Datagram mode: what was accepted, to carry over to the same key made again later.
    const ReplayWindow& replay_window() const { return window_; }
    // Datagram mode: takes over the replay state kept from this key, on a direction that has
    // accepted nothing yet.
    void resume_replay_window(const ReplayWindow& window) { window_ = window; }

    // Writes nonce (12) || ciphertext of the concatenated plaintext || tag (16) into `out`, which holds
    // exactly that many bytes, and uses up one counter value.
    std::expected<void, std::string> seal(ByteView aad, std::span<const ByteView> plaintext, std::span<std::uint8_t> out);

    // Opens nonce || ciphertext || tag (`sealed`) into the consecutive `plaintext` buffers: key id,
    // replay rule, then the tag. The buffers hold plaintext only when this succeeds (they are wiped
    // otherwise).
    std::expected<void, std::string> open(ByteView aad, ByteView sealed, std::span<const std::span<std::uint8_t>> plaintext,
                                          ReplayMode mode);

private:
    friend CipherDirection new_cipher_direction(std::span<const std::uint8_t, AES_256_KEY_LEN> key, const KeyId& key_id);
    CipherDirection(const KeyId& key_id, std::span<const std::uint8_t, AES_256_KEY_LEN> key);

    KeyId key_id_;
    AesGcmKey key_;
    std::uint64_t counter_ = 0;
    ReplayWindow window_;
};

// Counter 0, nothing seen.
CipherDirection new_cipher_direction(std::span<const std::uint8_t, AES_256_KEY_LEN> key, const KeyId& key_id);

struct SessionCipher {
    CipherDirection send;
    CipherDirection receive;
};

}  // namespace vexa::wire
