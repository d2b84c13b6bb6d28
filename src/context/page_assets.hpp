#pragma once
// The page's files as stored in the program: one brotli stream per file, plus the hash
// sources of the script files that the page policy admits.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vexa::context {

enum class HashKind { script, style };

struct HashSource {
    HashKind kind = HashKind::script;
    std::string_view source;  // "'sha256-…'"
};

struct AssetEntry {
    std::string_view key;                  // "/app.js"
    std::span<const std::uint8_t> stream;  // brotli stream of the file's bytes
    std::size_t size = 0;                  // length of the decoded bytes
};

struct DocumentHashes {
    std::string_view key;                  // an HTML document's key
    std::span<const HashSource> sources;   // hash sources of its inline scripts
};

// Constant data; every operation may run on any thread without a lock.
struct PageAssets {
    std::span<const AssetEntry> asset_map;            // sorted by key
    std::span<const HashSource> script_hashes;
    std::span<const DocumentHashes> document_script_hashes;

    // The shell calls this once before serving; there is nothing to prepare.
    void setup() const {}
    // The file's bytes, decoded into a new buffer; nothing for an unknown key or a stream that does not decode.
    std::optional<std::vector<std::uint8_t>> look_up(std::string_view key) const;
    std::span<const AssetEntry> list() const { return asset_map; }
    // SCRIPT_HASHES followed by the document's own list.
    std::vector<HashSource> hash_sources(std::string_view document_key) const;
};

// The table generated from web/ at build time.
const PageAssets& embedded_page_assets();

// Decodes one complete brotli stream whose decoded length must be exactly `size`.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream, std::size_t size);

}  // namespace vexa::context
