/*
 * Wraps OpenSSL's EVP interface for AES-256-GCM. The constructor loads the key into one context.
 * Seal and open reuse that context: each resets only the nonce and direction, feeds the additional
 * data, then the message pieces in order, and finishes with the tag. Calls on one key share that
 * context, so they must not overlap. Lengths are passed to EVP in pieces that fit an int. Any
 * failed step answers false, and open then also wipes its output buffers.
 */
#include "wire/aes_gcm.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>

namespace vexa::wire {

namespace {

// The static local is initialised once, even across threads. If the fetch fails it holds null, and
// every constructor then dies.
const EVP_CIPHER* aes_256_gcm() {
    // Fetched once: an implicit fetch per context costs a provider lookup each time.
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "AES-256-GCM unavailable: %s\n", what);
    std::abort();
}

// EVP takes int lengths; feed larger inputs in pieces.
constexpr std::size_t MAX_STEP = std::size_t{1} << 30;

// Empty pieces (a frame without control) cost no call.
bool update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t length) {
    // A 3 GiB input goes through in three 1 GiB calls; zero length makes no call.
    while (length > 0) {
        const std::size_t step = length < MAX_STEP ? length : MAX_STEP;
        int written = 0;
        if (EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(step)) != 1) return false;
        // GCM is a stream mode, so each update writes exactly its input length; any shortfall is
        // treated as failure. For additional data, out is null and the count is not checked.
        if (out != nullptr && static_cast<std::size_t>(written) != step) return false;
        in += step;
        if (out != nullptr) out += step;
        length -= step;
    }
    return true;
}

// A null output buffer is how EVP takes GCM additional data.
bool add_aad(EVP_CIPHER_CTX* ctx, ByteView aad) { return update(ctx, nullptr, aad.data(), aad.size()); }

}  // namespace

void AesGcmKey::ContextFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

AesGcmKey::AesGcmKey(std::span<const std::uint8_t, AES_256_KEY_LEN> key) : ctx_(EVP_CIPHER_CTX_new()) {
    const EVP_CIPHER* cipher = aes_256_gcm();
    if (cipher == nullptr) die("cipher not available");
    if (!ctx_) die("out of memory");
    // Direction 1 with no IV only expands the key; each call sets its nonce later. A failure
    // aborts rather than leave a half-made key.
    if (EVP_CipherInit_ex(ctx_.get(), cipher, nullptr, key.data(), nullptr, 1) != 1) die("key setup failed");
}

bool AesGcmKey::seal(GcmNonce nonce, ByteView aad, std::span<const ByteView> plaintext,
                     std::span<std::uint8_t> ciphertext, std::span<std::uint8_t, GCM_TAG_LEN> tag) {
    std::uint64_t total = 0;
    for (const auto part : plaintext) total += part.size();
    // The sizes are summed in 64 bits so many pieces cannot wrap. A null ctx_, as in a moved-from
    // key, answers false.
    if (!ctx_ || total > MAX_GCM_INPUT || aad.size() > MAX_GCM_INPUT || total != ciphertext.size()) return false;

    EVP_CIPHER_CTX* ctx = ctx_.get();
    // Null cipher and key keep the loaded key and set only the 12-byte nonce, which is GCM's
    // default IV length.
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 1) != 1) return false;
    if (!add_aad(ctx, aad)) return false;
    std::uint8_t* out = ciphertext.data();
    // The pieces are encrypted back to back into the one ciphertext buffer.
    for (const auto part : plaintext) {
        if (!update(ctx, out, part.data(), part.size())) return false;
        out += part.size();
    }
    int final_length = 0;
    // GCM's final step emits no bytes; any output there is treated as failure. The tag is valid
    // only after it.
    if (EVP_CipherFinal_ex(ctx, out, &final_length) != 1 || final_length != 0) return false;
    return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, GCM_TAG_LEN, tag.data()) == 1;
}

bool AesGcmKey::open(GcmNonce nonce, ByteView aad, ByteView ciphertext, std::span<const std::uint8_t, GCM_TAG_LEN> tag,
                     std::span<const std::span<std::uint8_t>> plaintext) {
    std::uint64_t total = 0;
    for (const auto part : plaintext) total += part.size();
    if (!ctx_ || total != ciphertext.size() || total > MAX_GCM_INPUT || aad.size() > MAX_GCM_INPUT) return false;

    EVP_CIPHER_CTX* ctx = ctx_.get();
    // Direction 0 decrypts.
    bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 0) == 1 && add_aad(ctx, aad);
    const std::uint8_t* in = ciphertext.data();
    // Once a step fails, the remaining buffers are skipped. Otherwise each buffer takes the next
    // part.size() bytes of ciphertext.
    for (const auto part : plaintext) {
        if (!ok) break;
        ok = update(ctx, part.data(), in, part.size());
        in += part.size();
    }
    // The expected tag must be set before the final step, because that step is where it is
    // checked.
    if (ok) {
        // The provider copies the tag; the const_cast only satisfies the generic ctrl signature.
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, GCM_TAG_LEN,
                                 const_cast<std::uint8_t*>(tag.data())) == 1;
    }
    int final_length = 0;
    std::uint8_t unused[1];
    // The final step runs only while every earlier step succeeded. Its one-byte output stays
    // unused, since GCM writes nothing.
    ok = ok && EVP_CipherFinal_ex(ctx, unused, &final_length) == 1;
    if (!ok) {
        // Every buffer is wiped on any failure, including one before decryption began, so no
        // unauthenticated bytes remain.
        for (const auto part : plaintext) OPENSSL_cleanse(part.data(), part.size());
    }
    return ok;
}

}  // namespace vexa::wire
