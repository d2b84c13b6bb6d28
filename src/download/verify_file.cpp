/*
 * Checks a file against a declared size and SHA-256 by streaming it through Sha256Stream and
 * comparing the hex text.
 */
#include "download/verify_file.hpp"

#include <openssl/crypto.h>

#include "download/sha256_stream.hpp"

namespace vexa::download {

bool verify_file(const std::filesystem::path& path, std::string_view sha256, std::uint64_t size) {
    Sha256Stream hash;
    if (!hash.update_from_file(path, size)) return false;
    const std::string actual = hash.hex();
    // The sizes are compared first, so CRYPTO_memcmp reads within both strings.
    return actual.size() == sha256.size() && CRYPTO_memcmp(actual.data(), sha256.data(), actual.size()) == 0;
}

}  // namespace vexa::download
