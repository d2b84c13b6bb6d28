#pragma once
// SHA-256 over bytes that arrive piece by piece, as lower-case hexadecimal.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

struct evp_md_ctx_st;

namespace vexa::download {

class Sha256Stream {
public:
    Sha256Stream();
    void update(std::span<const std::uint8_t> bytes);
    // The digest of everything so far; empty when the hash failed (out of memory).
    std::string hex();
    // Adds the whole content of a regular file, read to its end in blocks of 64 KiB; false when
    // it cannot be read, is not a regular file (never waiting on a FIFO) or is not exactly
    // `length` bytes long.
    bool update_from_file(const std::filesystem::path& path, std::uint64_t length);

private:
    struct Free {
        void operator()(evp_md_ctx_st* ctx) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> ctx_;
    bool ok_ = false;
};

}  // namespace vexa::download
