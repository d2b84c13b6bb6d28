#pragma once
// AES-256-GCM with a 96-bit nonce and a 16-byte tag, the key schedule loaded once per key.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "wire/bytes.hpp"

struct evp_cipher_ctx_st;

namespace vexa::wire {

inline constexpr std::size_t AES_256_KEY_LEN = 32;
inline constexpr std::size_t GCM_NONCE_LEN = 12;
inline constexpr std::size_t GCM_TAG_LEN = 16;
// Plaintext and additional data are limited to 2^36 bytes per message.
inline constexpr std::uint64_t MAX_GCM_INPUT = std::uint64_t{1} << 36;

using GcmNonce = std::span<const std::uint8_t, GCM_NONCE_LEN>;

// One AES-256-GCM key with its expanded state kept in an initialised cipher context, so sealing and
// opening only set the nonce. Freeing the context clears that state.
class AesGcmKey {
public:
    // Aborts the process when the context cannot be made (out of memory): there is no weaker fallback.
    explicit AesGcmKey(std::span<const std::uint8_t, AES_256_KEY_LEN> key);
    AesGcmKey(AesGcmKey&&) noexcept = default;
    AesGcmKey& operator=(AesGcmKey&&) noexcept = default;
    ~AesGcmKey() = default;

    // Encrypts the concatenation of `plaintext` into `ciphertext` (the same total size) and writes the
    // tag. False when the input is over the GCM limits or the sizes disagree.
    bool seal(GcmNonce nonce, ByteView aad, std::span<const ByteView> plaintext, std::span<std::uint8_t> ciphertext,
              std::span<std::uint8_t, GCM_TAG_LEN> tag);

    // Decrypts `ciphertext` into the consecutive `plaintext` buffers (whose sizes add up to the
    // ciphertext's) and checks the tag (OpenSSL compares it with CRYPTO_memcmp, in constant time).
    // On a mismatch the buffers are wiped and false is answered: the caller releases plaintext only
    // after true.
    bool open(GcmNonce nonce, ByteView aad, ByteView ciphertext, std::span<const std::uint8_t, GCM_TAG_LEN> tag,
              std::span<const std::span<std::uint8_t>> plaintext);

private:
    struct ContextFree {
        void operator()(evp_cipher_ctx_st* ctx) const;
    };
    std::unique_ptr<evp_cipher_ctx_st, ContextFree> ctx_;
};

}  // namespace vexa::wire
