/*
 * Checks the embedded table against the files under web/ in the source tree: its keys, that each
 * stream decodes byte for byte to its file, and that script hashes are taken after CR LF
 * normalisation. Hand-built tables show how look_up and hash_sources behave. raw_hash_source gives
 * the digest of a file as stored, and read_page_file reads the file itself.
 */
#include "context/page_assets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "context/script_hash.hpp"

namespace vexa::context {
namespace {

// The hash source over bytes as they are, without line-end normalisation.
std::string raw_hash_source(const std::string& bytes) {
    // A SHA-256 digest is 32 bytes, which EVP_EncodeBlock writes as 44 base64 characters plus a
    // terminating NUL, inside the 64-byte buffer.
    unsigned char digest[EVP_MAX_MD_SIZE], encoded[64];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
    const int len = EVP_EncodeBlock(encoded, digest, static_cast<int>(n));
    return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(len)) + "'";
}

std::string read_page_file(std::string_view key) {
    std::ifstream in(std::string(VEXA_SOURCE_DIR) + "/web" + std::string(key), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Both the key set and the entry count are compared, so a repeated key fails even when the sets
// match. Each source is 53 characters: 8 for the prefix, 44 of base64 and 1 closing quote.
TEST(PageAssets, TableHoldsTheFourteenFilesAndTenScriptHashes) {
    const auto& assets = embedded_page_assets();
    std::set<std::string_view> keys;
    for (const auto& e : assets.list()) keys.insert(e.key);
    const std::set<std::string_view> expected = {
        "/index.html", "/style.css", "/icon.svg", "/plugin-trust.json", "/app.js", "/transport.js",
        "/plugin-runtime.js", "/plugin-store.js", "/plugin-package.js", "/plugin-download.js",
        "/microphone.js", "/microphone-worklet.js", "/android-bridge.js", "/legacy-data.js"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(assets.list().size(), 14u);
    EXPECT_EQ(assets.script_hashes.size(), 10u);
    for (const auto& h : assets.script_hashes) {
        EXPECT_EQ(h.kind, HashKind::script);
        EXPECT_EQ(h.source.size(), 53u) << h.source;
    }
}

TEST(PageAssets, EveryStreamDecodesToItsSourceFile) {
    const auto& assets = embedded_page_assets();
    for (const auto& e : assets.list()) {
        const auto bytes = assets.look_up(e.key);
        ASSERT_TRUE(bytes) << e.key;
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), read_page_file(e.key)) << e.key;
    }
}

// The negative check only means something while app.js on disk really has CR LF line ends;
// otherwise the raw and normalised hashes would be the same.
TEST(PageAssets, ScriptHashesAreOverLfText) {
    const auto& assets = embedded_page_assets();
    const auto sources = assets.hash_sources("/index.html");
    const std::string app = read_page_file("/app.js");
    const auto contains = [&](const std::string& s) {
        for (const auto& h : sources)
            if (h.source == s) return true;
        return false;
    };
    EXPECT_TRUE(contains(script_hash_source(app)));
    // The stored bytes keep CR LF; the digest of those bytes as stored is not a source of the policy.
    ASSERT_NE(app.find("\r\n"), std::string::npos) << "scripts are stored with CR LF";
    EXPECT_FALSE(contains(raw_hash_source(app)));
}

TEST(ScriptHash, LineEndRules) {
    struct Case {
        std::string a, b;
        bool same;
    } cases[] = {
        {"a\r\nb\r\n", "a\nb\n", true},     // CR LF twin hashes like LF
        {"a\rb", "a\nb", false},            // a lone CR stays
        {"a\r\r\nb", "a\r\nb", false},      // only the pair collapses
        {"", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(script_hash_source(c.a) == script_hash_source(c.b), c.same) << c.a;
    // SHA-256 of the empty text.
    EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

// A table with a stream that does not decode and one that decodes to the wrong length.
TEST(PageAssets, BrokenStreamCountsAsMissing) {
    static const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff};
    const auto& real = embedded_page_assets();
    const AssetEntry& good = real.list().front();
    // /b.js reuses a good stream with a recorded size one too large, so decoding succeeds but the
    // length check refuses it, while /c.js pairs the same stream with its true size. The keys are
    // listed in sorted order, as look_up's binary search needs.
    const AssetEntry entries[] = {
        {"/a.js", garbage, 4},
        {"/b.js", good.stream, good.size + 1},
        {"/c.js", good.stream, good.size},
    };
    const PageAssets assets{entries, {}, {}};
    EXPECT_FALSE(assets.look_up("/a.js"));
    EXPECT_FALSE(assets.look_up("/b.js"));
    EXPECT_TRUE(assets.look_up("/c.js"));
    // Keys compare case-sensitively: '/C.js' sorts before '/a.js' and is not found.
    EXPECT_FALSE(assets.look_up("/C.js"));
    EXPECT_FALSE(assets.look_up("/d.js"));
}

TEST(PageAssets, HashSourcesAddTheDocumentsOwnList) {
    static const HashSource scripts[] = {{HashKind::script, "'sha256-A'"}, {HashKind::script, "'sha256-B'"}};
    static const HashSource inline_one[] = {{HashKind::script, "'sha256-I'"}};
    static const DocumentHashes docs[] = {{"/index.html", inline_one}};
    // No asset entries are needed, since hash_sources reads only the two hash spans; the page-wide
    // list comes before the document's own.
    const PageAssets assets{{}, scripts, docs};
    auto list = [](const std::vector<HashSource>& v) {
        std::string s;
        for (const auto& h : v) s += std::string(h.source) + " ";
        return s;
    };
    EXPECT_EQ(list(assets.hash_sources("/index.html")), "'sha256-A' 'sha256-B' 'sha256-I' ");
    EXPECT_EQ(list(assets.hash_sources("/other.html")), "'sha256-A' 'sha256-B' ");
}

}  // namespace
}  // namespace vexa::context
