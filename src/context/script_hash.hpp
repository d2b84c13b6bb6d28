#pragma once
// The hash source that admits a script under the page policy. Header-only: the build-time
// embedder uses it before any library of the program exists.
#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace vexa::context {

// Script text with every CR LF pair turned into one LF; a lone CR stays.
inline std::string normalise_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

// "'sha256-" + standard base64 of SHA-256 of the normalised text + "'" (53 characters).
inline std::string script_hash_source(std::string_view text) {
    const std::string normalised = normalise_line_ends(text);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(normalised.data(), normalised.size(), digest, &length, EVP_sha256(), nullptr);
    unsigned char encoded[64];
    const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n)) + "'";
}

}  // namespace vexa::context
