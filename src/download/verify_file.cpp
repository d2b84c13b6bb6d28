#include "download/verify_file.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace vexa::download {

namespace {

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

using Digest = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

std::string hex_of(const unsigned char* bytes, unsigned length) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += DIGITS[bytes[i] >> 4];
        out += DIGITS[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace

bool verify_file(const std::filesystem::path& path, std::string_view sha256, std::uint64_t size) {
    const Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat info{};
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) != size)
        return false;
    Digest digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) return false;
    std::vector<unsigned char> block(VERIFY_BLOCK);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(file.fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        if (total > size || EVP_DigestUpdate(digest.get(), block.data(), static_cast<std::size_t>(n)) != 1) return false;
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (total != size || EVP_DigestFinal_ex(digest.get(), out, &length) != 1) return false;
    const std::string actual = hex_of(out, length);
    return actual.size() == sha256.size() && CRYPTO_memcmp(actual.data(), sha256.data(), actual.size()) == 0;
}

}  // namespace vexa::download
