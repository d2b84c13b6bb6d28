// Build-time embedder of the page: compresses each file of the page directory into one brotli
// stream, checks that the stream decodes back to the file, computes the hash sources of the
// script files and writes the C++ table that the program links.
//
//   embed-assets <page-dir> <output.cpp> [--override <name>=<path>]... <name>...
//
// The names list every file of the page directory in a fixed order; a file of the directory
// that is not listed, or a listed file that is missing, fails the build.
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "context/script_hash.hpp"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "embed-assets: %s\n", message.c_str());
    std::exit(1);
}

Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path.string());
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes compress(const Bytes& input, const std::string& name) {
    Bytes out(BrotliEncoderMaxCompressedSize(input.size()) + 1024);
    std::size_t out_size = out.size();
    if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_TEXT, input.size(), input.data(), &out_size, out.data()))
        fail("brotli compression failed for " + name);
    out.resize(out_size);
    return out;
}

void verify_round_trip(const Bytes& stream, const Bytes& original, const std::string& name) {
    Bytes decoded(original.size() + 1);
    std::size_t decoded_size = decoded.size();
    if (BrotliDecoderDecompress(stream.size(), stream.data(), &decoded_size, decoded.data()) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        decoded_size != original.size() || !std::equal(original.begin(), original.end(), decoded.begin()))
        fail("brotli stream of " + name + " does not decode to its bytes");
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Texts of the inline scripts of an HTML document (script elements without a src attribute).
std::vector<std::string> inline_scripts(const std::string& html) {
    std::vector<std::string> out;
    const std::string low = lower(html);
    std::size_t pos = 0;
    while ((pos = low.find("<script", pos)) != std::string::npos) {
        const std::size_t tag_end = low.find('>', pos);
        if (tag_end == std::string::npos) fail("unterminated script tag");
        const std::string tag = low.substr(pos, tag_end - pos);
        const std::size_t close = low.find("</script", tag_end);
        if (close == std::string::npos) fail("unterminated script element");
        const bool has_src = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                             tag.find("\nsrc=") != std::string::npos;
        if (!has_src) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
        pos = close;
    }
    return out;
}

std::string cpp_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x\"\"", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

struct Entry {
    std::string key;
    Bytes stream;
    std::size_t size = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) fail("usage: embed-assets <page-dir> <output.cpp> [--override name=path]... <name>...");
    const fs::path page_dir = argv[1];
    const fs::path output = argv[2];
    std::map<std::string, fs::path> overrides;
    std::vector<std::string> names;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--override" && i + 1 < argc) {
            const std::string mapping = argv[++i];
            const auto eq = mapping.find('=');
            if (eq == std::string::npos) fail("bad --override " + mapping);
            if (!mapping.substr(eq + 1).empty()) overrides[mapping.substr(0, eq)] = mapping.substr(eq + 1);
        } else {
            names.push_back(arg);
        }
    }

    std::set<std::string> listed(names.begin(), names.end());
    if (listed.size() != names.size()) fail("a page file is listed twice");
    for (const auto& item : fs::directory_iterator(page_dir)) {
        const std::string name = item.path().filename().string();
        if (!listed.count(name)) fail("page file not in the embedded list: " + name);
    }

    std::vector<Entry> entries;
    std::vector<std::string> script_hashes;
    std::vector<std::pair<std::string, std::vector<std::string>>> document_hashes;
    for (const auto& name : names) {
        const auto it = overrides.find(name);
        const fs::path path = it != overrides.end() ? it->second : page_dir / name;
        const Bytes bytes = read_file(path);
        const std::string key = "/" + name;
        const std::string text(bytes.begin(), bytes.end());
        if (name.ends_with(".js")) script_hashes.push_back(vexa::context::script_hash_source(text));
        if (name.ends_with(".html")) {
            std::vector<std::string> sources;
            for (const auto& script : inline_scripts(text)) sources.push_back(vexa::context::script_hash_source(script));
            document_hashes.emplace_back(key, std::move(sources));
        }
        Entry entry{key, compress(bytes, name), bytes.size()};
        verify_round_trip(entry.stream, bytes, name);
        entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

    std::ostringstream out;
    out << "// Generated by embed-assets from the page directory; do not edit.\n"
        << "#include \"context/page_assets.hpp\"\n\nnamespace vexa::context {\nnamespace {\n\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out << "// " << entries[i].key << ": " << entries[i].size << " bytes\n";
        out << "const std::uint8_t stream_" << i << "[] = {";
        for (std::size_t j = 0; j < entries[i].stream.size(); ++j) {
            if (j % 24 == 0) out << "\n   ";
            out << ' ' << static_cast<unsigned>(entries[i].stream[j]) << ',';
        }
        out << "\n};\n\n";
    }
    out << "const AssetEntry asset_map[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i)
        out << "    {" << cpp_string(entries[i].key) << ", stream_" << i << ", " << entries[i].size << "},\n";
    out << "};\n\nconst HashSource script_hashes[] = {\n";
    for (const auto& h : script_hashes) out << "    {HashKind::script, " << cpp_string(h) << "},\n";
    out << "};\n\n";
    for (std::size_t i = 0; i < document_hashes.size(); ++i) {
        if (document_hashes[i].second.empty()) continue;
        out << "const HashSource document_" << i << "[] = {\n";
        for (const auto& h : document_hashes[i].second) out << "    {HashKind::script, " << cpp_string(h) << "},\n";
        out << "};\n";
    }
    out << "const DocumentHashes document_script_hashes[] = {\n";
    for (std::size_t i = 0; i < document_hashes.size(); ++i) {
        out << "    {" << cpp_string(document_hashes[i].first) << ", "
            << (document_hashes[i].second.empty() ? std::string("{}") : "document_" + std::to_string(i)) << "},\n";
    }
    out << "};\n\nconst PageAssets assets{asset_map, script_hashes, document_script_hashes};\n\n}  // namespace\n\n"
        << "const PageAssets& embedded_page_assets() { return assets; }\n\n}  // namespace vexa::context\n";

    const std::string text = out.str();
    const fs::path tmp = output.string() + ".tmp";
    {
        std::ofstream file(tmp, std::ios::binary);
        file << text;
        if (!file) fail("cannot write " + tmp.string());
    }
    fs::rename(tmp, output);
    return 0;
}
