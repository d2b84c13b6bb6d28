#pragma once
// Protection of plugin saves for the current user: AES-256-GCM under a random per-user key of 32
// bytes, kept in a file of its own (mode 0600) outside the configuration directory and made once.
// A blob is the magic "VXS1", a 12-byte nonce, the ciphertext and the 16-byte tag.
#include <expected>
#include <filesystem>
#include <string>

#include "platform/random.hpp"
#include "wire/bytes.hpp"

namespace vexa::extensions {

inline constexpr std::string_view SAVE_KEY_FILE = "save.key";

class SaveProtection {
public:
    SaveProtection(std::filesystem::path key_file, base::RandomSource& random)
        : key_file_(std::move(key_file)), random_(random) {}

    // Makes the key file when there is none yet. A key file that cannot be read or has another
    // length is never replaced: protecting fails instead.
    std::expected<wire::Bytes, std::string> protect(wire::ByteView plain);
    // Fails for a blob of another key, user or shape, and when there is no usable key file.
    // Nothing of the plaintext is released unless the tag verified.
    std::expected<wire::Bytes, std::string> unprotect(wire::ByteView blob);

    const std::filesystem::path& key_file() const { return key_file_; }

private:
    std::filesystem::path key_file_;
    base::RandomSource& random_;
};

}  // namespace vexa::extensions
