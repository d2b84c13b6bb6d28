#include "download/sha256_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/hex.hpp"
#include "download/verify_file.hpp"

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
    if (!ok_) return {};
    ok_ = false;  // finished: nothing more may be added
    return base::to_hex(std::span(digest, length));
}

bool Sha256Stream::update_from_file(const std::filesystem::path& path, std::uint64_t length) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info{};
    bool good = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) == length;
    std::vector<std::uint8_t> block(VERIFY_BLOCK);
    std::uint64_t total = 0;
    while (good) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) good = false;
        if (n <= 0) break;
        total += static_cast<std::uint64_t>(n);
        good = total <= length;
        if (good) update(std::span(block.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return good && total == length && ok_;
}

}  // namespace vexa::download
