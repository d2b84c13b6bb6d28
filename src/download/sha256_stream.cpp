/*
 * Feeds bytes into one OpenSSL SHA-256 context and tracks success in ok_, which turns false on the
 * first failed call and stays false. hex finishes the digest once, and update_from_file pushes a
 * file through update block by block.
 */
#include "download/sha256_stream.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/hex.hpp"
#include "download/verify_file.hpp"
#include "platform/stored_file.hpp"

namespace vexa::download {

void Sha256Stream::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
}

void Sha256Stream::update(std::span<const std::uint8_t> bytes) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
}

std::string Sha256Stream::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    ok_ = ok_ && EVP_DigestFinal_ex(ctx_.get(), digest, &length) == 1;
    // After a successful finish ok_ is cleared, so a second hex call returns empty instead of
    // finalising the context again.
    if (!ok_) return {};
    ok_ = false;  // finished: nothing more may be added
    return base::to_hex(std::span(digest, length));
}

bool Sha256Stream::update_from_file(const std::filesystem::path& path, std::uint64_t length) {
    const auto file = platform::open_stored_file(path);
    if (!file || file->size != length) return false;
    std::vector<std::uint8_t> block(VERIFY_BLOCK);
    std::uint64_t total = 0;
    bool good = true;
    while (good) {
        const ssize_t n = ::read(file->fd.get(), block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) good = false;
        if (n <= 0) break;
        total += static_cast<std::uint64_t>(n);
        // The running total is checked before each block is hashed. A file that grew past length
        // stops without hashing the extra bytes, and one that shrank ends short and fails the
        // final comparison.
        good = total <= length;
        if (good) update(std::span(block.data(), static_cast<std::size_t>(n)));
    }
    return good && total == length && ok_;
}

}  // namespace vexa::download
