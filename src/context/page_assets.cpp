/*
 * Serves files from the embedded table. look_up binary-searches the key-sorted asset map for an
 * exact, case-sensitive key. It passes that entry's brotli stream to brotli_decode, which returns
 * bytes only when they decode to exactly the recorded size. hash_sources joins the page-wide
 * script hashes with those listed for one document.
 */
#include "context/page_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace vexa::context {

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream, std::size_t size) {
    // One spare byte detects a stream that decodes to more than the recorded size.
    std::vector<std::uint8_t> out(size + 1);
    // The decoder is given size + 1 bytes of room and writes back how many bytes it produced. With
    // a recorded size of 10, a stream of 10 bytes passes, one of 11 leaves decoded at 11, and a
    // longer one does not end in success.
    std::size_t decoded = out.size();
    const auto result = BrotliDecoderDecompress(stream.size(), stream.data(), &decoded, out.data());
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != size) return std::nullopt;
    out.resize(size);
    return out;
}

std::optional<std::vector<std::uint8_t>> PageAssets::look_up(std::string_view key) const {
    const auto it = std::lower_bound(asset_map.begin(), asset_map.end(), key,
                                     [](const AssetEntry& e, std::string_view k) { return e.key < k; });
    if (it == asset_map.end() || it->key != key) return std::nullopt;
    return brotli_decode(it->stream, it->size);
}

std::vector<HashSource> PageAssets::hash_sources(std::string_view document_key) const {
    std::vector<HashSource> out(script_hashes.begin(), script_hashes.end());
    for (const auto& doc : document_script_hashes) {
        if (doc.key == document_key) out.insert(out.end(), doc.sources.begin(), doc.sources.end());
    }
    return out;
}

}  // namespace vexa::context
