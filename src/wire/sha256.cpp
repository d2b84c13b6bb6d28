/*
 * Hashes one or more byte strings as if they were joined, through OpenSSL's EVP digest API, and
 * aborts the process rather than return a digest it could not compute.
 */
#include "wire/sha256.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/evp.h>

#include "base/hex.hpp"

namespace vexa::wire {

Sha256Digest sha256(std::initializer_list<ByteView> parts) {
    // The algorithm is fetched once, on the first call, and shared by every later call. If that
    // fetch failed, md stays null and each call aborts.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    Sha256Digest digest{};
    bool ok = md != nullptr && ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1;
    for (const auto part : parts) ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
    unsigned int length = 0;
    // A digest of any length other than 32 bytes counts as failure.
    ok = ok && EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) == 1 && length == SHA256_LEN;
    if (!ok) {
        // Only an allocation failure gets here; a wrong hash would silently split the two sides' keys.
        std::fputs("SHA-256 unavailable\n", stderr);
        std::abort();
    }
    return digest;
}

// The hex form covers a single part only.
std::string sha256_hex(ByteView bytes) { return base::to_hex(sha256({bytes})); }

}  // namespace vexa::wire
