// Prints the page table linked into the program as JSON: for every key the SHA-256 of its
// decoded bytes, and the script hash sources. An independent check compares it with the files.
#include <openssl/evp.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "context/page_assets.hpp"

int main() {
    const auto& assets = vexa::context::embedded_page_assets();
    nlohmann::json out;
    out["files"] = nlohmann::json::object();
    for (const auto& entry : assets.list()) {
        const auto bytes = assets.look_up(entry.key);
        if (!bytes) {
            std::fprintf(stderr, "stream of %.*s does not decode\n", static_cast<int>(entry.key.size()), entry.key.data());
            return 1;
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_Digest(bytes->data(), bytes->size(), digest, &n, EVP_sha256(), nullptr);
        std::string hex;
        for (unsigned i = 0; i < n; ++i) {
            char buf[3];
            std::snprintf(buf, sizeof buf, "%02x", digest[i]);
            hex += buf;
        }
        out["files"][std::string(entry.key)] = hex;
    }
    out["scriptHashes"] = nlohmann::json::array();
    for (const auto& h : assets.script_hashes) out["scriptHashes"].push_back(std::string(h.source));
    out["documentHashes"] = nlohmann::json::object();
    for (const auto& doc : assets.document_script_hashes) {
        auto& list = out["documentHashes"][std::string(doc.key)] = nlohmann::json::array();
        for (const auto& h : doc.sources) list.push_back(std::string(h.source));
    }
    std::puts(out.dump(2).c_str());
}
