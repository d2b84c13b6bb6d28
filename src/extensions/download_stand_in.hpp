/*
 * verify_file is true only for a regular file of exactly the given size whose SHA-256 matches the
 * given lowercase hex text.
 */
#pragma once
// TEMPORARY: the download module's file check as it is being landed; replaced by its own at the
// next merge of main.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::download {

inline bool verify_file(const std::filesystem::path& path, std::string_view sha256, std::uint64_t size) {
    std::error_code error;
    // The size is checked before any hashing, so a file of the wrong length is never read.
    if (!std::filesystem::is_regular_file(path, error) || std::filesystem::file_size(path, error) != size || error) return false;
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buffer(65536);
    while (file) {
        file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read is usually short; gcount hashes just the bytes it actually got.
        EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(file.gcount()));
    }
    // The loop also ends on a read error; only eof shows that the whole file was hashed.
    const bool read_all = file.eof();
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    char hex[65];
    for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    // The comparison is exact, so an uppercase digest never matches.
    return read_all && std::string_view(hex, 64) == sha256;
}

}  // namespace vexa::download
