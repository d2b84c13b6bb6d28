#pragma once
// Protected plugin saves: one file per namespace in the configuration directory, each a JSON
// object text of at most 256 KiB, protected for the current user and replaced whole on every write.
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "extensions/save_protection.hpp"

namespace vexa::extensions {

inline constexpr std::size_t MAX_SAVE_TEXT = 262144;
inline constexpr std::size_t MAX_SAVE_FILE = 278528;
inline constexpr std::size_t MAX_NAMESPACE = 200;

namespace save_text {
inline constexpr std::string_view NAMESPACE_INVALID = "存储命名空间无效";
inline constexpr std::string_view READ_FAILED = "插件存档无法读取或解密，请删除后重新保存";
inline constexpr std::string_view DELETE_FAILED = "插件存档删除失败";
inline constexpr std::string_view TOO_LARGE = "插件存档超过大小限制";
inline constexpr std::string_view NOT_AN_OBJECT = "插件存档格式无效";
inline constexpr std::string_view WRITE_FAILED = "插件存档保存失败，请检查本机存储";
}  // namespace save_text

struct SecureStore {
    SecureStore(std::filesystem::path save_dir, SaveProtection save_protection)
        : dir(std::move(save_dir)), protection(std::move(save_protection)) {}

    const std::filesystem::path dir;  // the configuration directory; every save lies directly in it
    SaveProtection protection;
    // Held by every read and write from start to end.
    std::mutex lock;
    // Set when a holder of `lock` ended abnormally; every later call then fails. Guarded by `lock`.
    bool broken = false;
};

// "watch-save.dpapi" for "official.watch", "plugin-{sha256 of the namespace}.dpapi" for any
// other namespace of 1 to 200 bytes of A-Z a-z 0-9 - . : _; "存储命名空间无效" otherwise.
std::expected<std::filesystem::path, std::string> secure_save_path(const SecureStore& store, std::string_view name);

// At most 262144 bytes ("插件存档超过大小限制") of one JSON object with optional white space
// around it ("插件存档格式无效").
std::expected<void, std::string> check_save_text(std::string_view text);

// The save's text, or nothing when there is none.
std::expected<std::optional<std::string>, std::string> secure_read(SecureStore& store, std::string_view name);

// Replaces the save with `text`; no text, or one that reads "null" once trimmed, deletes it.
std::expected<void, std::string> secure_write(SecureStore& store, std::string_view name,
                                              std::optional<std::string_view> text);

}  // namespace vexa::extensions
