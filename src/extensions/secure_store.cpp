/*
 * Keeps one encrypted save file per namespace in the store's directory. secure_save_path turns a
 * namespace into a file name, and check_save_text limits the size and shape of the text.
 * secure_read and secure_write run their whole body under the store's mutex through while_locked.
 * A read takes at most one byte more than MAX_SAVE_FILE, decrypts through SaveProtection and
 * checks the plaintext again before releasing it. A write checks the text, protects it and
 * replaces the save through a ".pending" sibling, while a delete removes the save and then that
 * sibling.
 */
#include "extensions/secure_store.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/json_check.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "platform/atomic_file.hpp"
#include "platform/stored_file.hpp"
#include "wire/sha256.hpp"

namespace vexa::extensions {

namespace {

namespace fs = std::filesystem;

// The only namespace with a fixed file name; every other valid name is hashed, so the comparison
// is exact and "Official.watch" is hashed.
constexpr std::string_view WATCH_NAMESPACE = "official.watch";
constexpr std::string_view WATCH_FILE = "watch-save.dpapi";
// replace_extension swaps ".dpapi" for this, so "plugin-<hex>.dpapi" writes through
// "plugin-<hex>.pending".
constexpr std::string_view PENDING_EXTENSION = ".pending";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Only ASCII letters, digits and - . : _ pass, so '/', '\\', space, NUL and every byte of a
// multi-byte UTF-8 character refuse the name.
bool namespace_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
}

// Up to `limit` bytes of a save file; nothing when it does not exist. A FIFO or device in its
// place is no save either, and is never waited on.
std::expected<std::optional<wire::Bytes>, int> read_at_most(const fs::path& path, std::size_t limit) {
    const auto file = platform::open_stored_file(path);
    if (!file) {
        // Only an unreadable file is an error, carrying its errno; every other kind of open
        // failure, such as a missing file, answers "no save".
        if (file.error().kind == platform::StoredFileError::unreadable) return std::unexpected(file.error().error);
        return std::optional<wire::Bytes>();
    }
    // The buffer is sized to the limit up front; the loop stops at the limit or at end of file and
    // retries reads cut off by EINTR.
    wire::Bytes bytes(limit);
    std::size_t got = 0;
    while (got < limit) {
        const ssize_t n = ::read(file->fd.get(), bytes.data() + got, limit - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Shrinks the buffer to the bytes actually read, so a 10-byte file yields 10 bytes.
    bytes.resize(got);
    return bytes;
}

bool is_delete_request(std::optional<std::string_view> text) {
    // A delete is no text at all, or text that is exactly "null" after trimming; "NULL" and "" are
    // not deletes.
    return !text || base::trim_unicode_space(*text) == "null";
}

// Runs `body` while the store's lock is held; a holder that ends abnormally breaks the lock for
// every later call, which then answers `failure`.
template <class Body>
auto while_locked(SecureStore& store, std::string_view failure, Body body) -> decltype(body()) {
    std::lock_guard lock(store.lock);
    // Checked after taking the lock, so once a body has thrown, no later caller runs its body.
    if (store.broken) return fail(failure);
    try {
        return body();
    } catch (...) {
        // Any exception leaves the store broken for good, since nothing here clears the flag.
        store.broken = true;
        return fail(failure);
    }
}

}  // namespace

std::expected<fs::path, std::string> secure_save_path(const SecureStore& store, std::string_view name) {
    if (name.empty() || name.size() > MAX_NAMESPACE || !std::all_of(name.begin(), name.end(), namespace_byte))
        return fail(save_text::NAMESPACE_INVALID);
    if (name == WATCH_NAMESPACE) return store.dir / WATCH_FILE;
    return store.dir / ("plugin-" + wire::sha256_hex(wire::bytes_of(name)) + ".dpapi");
}

std::expected<void, std::string> check_save_text(std::string_view text) {
    // The size is tested first, so an oversized text is refused without being scanned.
    if (text.size() > MAX_SAVE_TEXT) return fail(save_text::TOO_LARGE);
    if (!base::is_valid_utf8(text) || !base::is_json_object_text(text))
        return fail(save_text::NOT_AN_OBJECT);
    return {};
}

std::expected<std::optional<std::string>, std::string> secure_read(SecureStore& store, std::string_view name) {
    return while_locked(store, save_text::READ_FAILED, [&]() -> std::expected<std::optional<std::string>, std::string> {
        const auto path = secure_save_path(store, name);
        if (!path) return std::unexpected(path.error());
        // Reading one byte past the limit tells an oversized file from one of exactly
        // MAX_SAVE_FILE bytes: 278529 bytes read means too big.
        const auto blob = read_at_most(*path, MAX_SAVE_FILE + 1);
        if (!blob) return fail(save_text::READ_FAILED);
        if (!*blob) return std::optional<std::string>();
        // An empty file exists and so is a failure, unlike an absent file, which is "no save".
        if ((*blob)->empty() || (*blob)->size() > MAX_SAVE_FILE) return fail(save_text::READ_FAILED);
        auto plain = store.protection.unprotect(**blob);
        if (!plain) return fail(save_text::READ_FAILED);
        const wire::WipeOnExit wipe(*plain);
        std::string text(wire::text_of(*plain));
        // The plaintext is checked again, because a blob sealed under this key can still hold
        // invalid UTF-8 or an oversized or non-object text.
        if (!base::is_valid_utf8(*plain) || !check_save_text(text)) {
            // Wipes the rejected copy of the plaintext before its memory is released.
            OPENSSL_cleanse(text.data(), text.size());
            return fail(save_text::READ_FAILED);
        }
        return std::optional<std::string>(std::move(text));
    });
}

std::expected<void, std::string> secure_write(SecureStore& store, std::string_view name,
                                              std::optional<std::string_view> text) {
    return while_locked(store, save_text::WRITE_FAILED, [&]() -> std::expected<void, std::string> {
        const auto path = secure_save_path(store, name);
        if (!path) return std::unexpected(path.error());
        const fs::path pending = fs::path(*path).replace_extension(PENDING_EXTENSION);
        if (is_delete_request(text)) {
            // The save is removed before the pending file; the first failure returns at once and
            // leaves the pending file in place. A missing file does not set an error.
            for (const auto& file : {*path, pending}) {
                std::error_code error;
                fs::remove(file, error);
                if (error) return fail(save_text::DELETE_FAILED);
            }
            return {};
        }
        // The text is checked before the key is used, so a refused text never creates a key file.
        if (auto checked = check_save_text(*text); !checked) return checked;
        auto blob = store.protection.protect(wire::bytes_of(*text));
        if (!blob) return fail(save_text::WRITE_FAILED);
        if (!platform::replace_file_through(*path, pending, wire::text_of(*blob))) return fail(save_text::WRITE_FAILED);
        return {};
    });
}

}  // namespace vexa::extensions
