#pragma once
// TEMPORARY: the download module's slot and descriptor as they are being landed; replaced by
// download/component_slot.hpp and download/artifact.hpp at the next merge of main.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::extensions {
struct NativeComponent;
}

namespace vexa::download {

inline constexpr std::uint64_t MAX_COMPONENT_SIZE = 209715200;
inline constexpr std::string_view COMPONENT_DATA_FOLDER = "component-data";
inline constexpr std::string_view DESCRIPTOR_INVALID = "原生组件描述无效";

struct Descriptor {
    std::uint32_t api = 0;
    std::string kind;
    std::string sha256;
    std::uint64_t size = 0;
    std::map<std::string, std::string> exports;
    std::string url;
};

inline bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

inline std::expected<void, std::string> check_descriptor(const Descriptor& d) {
    if (d.api != 1 || d.kind != "exe" || d.size == 0 || d.size > MAX_COMPONENT_SIZE || !is_sha256_hex(d.sha256))
        return std::unexpected(std::string(DESCRIPTOR_INVALID));
    return {};
}

struct ComponentSlot {
    explicit ComponentSlot(std::filesystem::path dir) : data_dir(std::move(dir)) {}
    const std::filesystem::path data_dir;
    struct Active {
        std::mutex mutex;
        std::shared_ptr<extensions::NativeComponent> component;
    } active;
};

inline std::optional<std::filesystem::path> component_exe_path(const std::filesystem::path& data_dir, const Descriptor& d) {
    if (!is_sha256_hex(d.sha256)) return std::nullopt;
    return data_dir / "components" / (d.sha256 + ".exe");
}

inline bool verify_file(const std::filesystem::path& path, std::string_view sha256, std::uint64_t size) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error) || std::filesystem::file_size(path, error) != size || error) return false;
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buffer(65536);
    while (file) {
        file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(file.gcount()));
    }
    const bool read_all = file.eof();
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    char hex[65];
    for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return read_all && std::string_view(hex, 64) == sha256;
}

}  // namespace vexa::download
