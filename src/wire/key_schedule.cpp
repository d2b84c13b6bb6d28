#include "wire/key_schedule.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

namespace vexa::wire {

namespace {

EVP_KDF* hkdf() {
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    return kdf;
}

}  // namespace

bool hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::span<std::uint8_t> out) {
    EVP_KDF* kdf = hkdf();
    if (kdf == nullptr) return false;
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf), &EVP_KDF_CTX_free);
    if (!ctx) return false;
    char digest[] = "SHA256";
    // OSSL_PARAM wants non-const pointers; OpenSSL only reads these buffers. An empty salt or info is
    // left out (HKDF then uses its defaults, which equal the empty values).
    std::array<OSSL_PARAM, 5> params{};
    std::size_t count = 0;
    params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    for (const auto& [key, bytes] : {std::pair{OSSL_KDF_PARAM_KEY, ikm}, std::pair{OSSL_KDF_PARAM_SALT, salt},
                                     std::pair{OSSL_KDF_PARAM_INFO, info}}) {
        if (bytes.empty()) continue;
        params[count++] = OSSL_PARAM_construct_octet_string(key, const_cast<std::uint8_t*>(bytes.data()), bytes.size());
    }
    params[count] = OSSL_PARAM_construct_end();
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        return false;
    }
    return true;
}

SessionCipher derive_session_cipher(std::span<const std::uint8_t, SCHEDULE_IKM_LEN> ikm,
                                    std::span<const std::uint8_t, SCHEDULE_SALT_LEN> salt, ByteView info,
                                    bool initiator) {
    std::array<std::uint8_t, KEY_SCHEDULE_LEN> okm{};
    const WipeOnExit wipe(okm);
    if (!hkdf_sha256(ikm, salt, info, okm)) {
        // 72 bytes are always within HKDF's range; only a broken crypto library gets here, and
        // carrying on would leave both ends with keys that do not match.
        std::fputs("HKDF-SHA-256 unavailable\n", stderr);
        std::abort();
    }
    const std::span<const std::uint8_t> bytes(okm);
    const auto first_key = bytes.subspan<0, AES_256_KEY_LEN>();
    const auto second_key = bytes.subspan<32, AES_256_KEY_LEN>();
    KeyId first_id{};
    KeyId second_id{};
    std::copy_n(okm.begin() + 64, KEY_ID_LEN, first_id.begin());
    std::copy_n(okm.begin() + 68, KEY_ID_LEN, second_id.begin());
    if (initiator) {
        return SessionCipher{new_cipher_direction(first_key, first_id), new_cipher_direction(second_key, second_id)};
    }
    return SessionCipher{new_cipher_direction(second_key, second_id), new_cipher_direction(first_key, first_id)};
}

}  // namespace vexa::wire
