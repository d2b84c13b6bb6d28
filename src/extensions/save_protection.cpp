/*
 * Seals and opens save data with AES-256-GCM under a 32-byte key kept in key_file_. protect reads
 * the key or, if the file is missing, makes and stores one; unprotect only reads it. A blob is the
 * four magic bytes, a random nonce, the ciphertext and the tag. The magic is also passed as
 * associated data, so a changed header fails authentication. Key buffers are wiped when they go
 * out of scope.
 */
#include "extensions/save_protection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/stored_file.hpp"
#include "wire/aes_gcm.hpp"

namespace vexa::extensions {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::uint8_t, 4> MAGIC = {'V', 'X', 'S', '1'};
constexpr std::size_t KEY_LEN = wire::AES_256_KEY_LEN;
// A plain text of n bytes always yields a blob of n + OVERHEAD bytes.
constexpr std::size_t OVERHEAD = MAGIC.size() + wire::GCM_NONCE_LEN + wire::GCM_TAG_LEN;

using Key = std::array<std::uint8_t, KEY_LEN>;

// errno is read here, so callers must call this right after the failing call and before anything
// else that may change it.
std::unexpected<std::string> system_error(std::string_view what) {
    return std::unexpected(std::string(what) + ": " + std::strerror(errno));
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The key in an existing file: exactly 32 bytes, nothing more. Nothing when the file is missing;
// anything but a regular file (a FIFO is never waited on) is an error.
std::expected<bool, std::string> read_key(const fs::path& path, Key& key) {
    const auto file = platform::open_stored_file(path, false);
    if (!file) {
        if (file.error().kind == platform::StoredFileError::missing && file.error().error == ENOENT) return false;
        return std::unexpected(platform::stored_file_error_text("open key", file.error()));
    }
    // The buffer is one byte longer than the key, so a longer file is caught: 33 bytes read gives
    // a length other than 32 and fails.
    std::array<std::uint8_t, KEY_LEN + 1> buffer{};
    const wire::WipeOnExit wipe(buffer);
    std::size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t n = ::read(file->fd.get(), buffer.data() + got, buffer.size() - got);
        // A read interrupted by a signal is simply retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return system_error("read key");
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got != KEY_LEN) return std::unexpected(std::string("key file has the wrong length"));
    std::copy_n(buffer.begin(), KEY_LEN, key.begin());
    return true;
}

// A new key written beside the final name and linked into place, so that two programs starting
// at once end up with the same key and no reader ever sees half a file.
std::expected<void, std::string> make_key(const fs::path& path, base::RandomSource& random, Key& key) {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error) return std::unexpected("create key folder: " + error.message());
    std::string temp = path.string() + ".XXXXXX";
    // mkostemp replaces the X's with a unique suffix, so concurrent programs never share a
    // temporary file.
    const Fd file{::mkostemp(temp.data(), O_CLOEXEC)};  // mode 0600
    if (file.fd < 0) return system_error("create key");
    random.fill(key);
    std::size_t done = 0;
    while (done < key.size()) {
        const ssize_t n = ::write(file.fd, key.data() + done, key.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes is treated as a failure, so the loop cannot spin without progress.
        if (n <= 0) {
            ::unlink(temp.c_str());
            return system_error("write key");
        }
        done += static_cast<std::size_t>(n);
    }
    // fsync comes first so the final name never points at unflushed bytes; link fails with EEXIST
    // when the name already exists, whereas rename would replace it.
    if (::fsync(file.fd) != 0 || ::link(temp.c_str(), path.c_str()) != 0) {
        const auto failed = system_error("store key");
        // errno is taken before unlink, which can change it.
        const bool lost_race = errno == EEXIST;
        ::unlink(temp.c_str());
        if (!lost_race) return failed;
        // Another program made the key first: use that one.
        auto theirs = read_key(path, key);
        if (!theirs) return std::unexpected(theirs.error());
        if (!*theirs) return std::unexpected(std::string("key file vanished"));
        return {};
    }
    ::unlink(temp.c_str());
    const Fd dir{::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    // Syncing the folder makes the new name itself durable; a failure here is ignored.
    if (dir.fd >= 0) ::fsync(dir.fd);
    return {};
}

}  // namespace

std::expected<wire::Bytes, std::string> SaveProtection::protect(wire::ByteView plain) {
    Key key{};
    const wire::WipeOnExit wipe(key);
    auto found = read_key(key_file_, key);
    if (!found) return std::unexpected(found.error());
    if (!*found) {
        if (auto made = make_key(key_file_, random_, key); !made) return std::unexpected(made.error());
    }
    wire::Bytes blob(OVERHEAD + plain.size());
    std::copy(MAGIC.begin(), MAGIC.end(), blob.begin());
    const auto nonce = std::span(blob).subspan(MAGIC.size(), wire::GCM_NONCE_LEN);
    // Each call draws a fresh nonce, so the same key never seals two saves with a repeated nonce
    // except by chance.
    random_.fill(nonce);
    const auto body = std::span(blob).subspan(MAGIC.size() + wire::GCM_NONCE_LEN, plain.size());
    const auto tag = std::span(blob).last<wire::GCM_TAG_LEN>();
    const wire::ByteView parts[] = {plain};
    wire::AesGcmKey cipher(key);
    if (!cipher.seal(nonce.first<wire::GCM_NONCE_LEN>(), MAGIC, parts, body, tag))
        return std::unexpected(std::string("seal failed"));
    return blob;
}

std::expected<wire::Bytes, std::string> SaveProtection::unprotect(wire::ByteView blob) {
    // Checking the size first keeps every slice below in range; a blob of exactly OVERHEAD bytes
    // opens to an empty plain text.
    if (blob.size() < OVERHEAD || !std::equal(MAGIC.begin(), MAGIC.end(), blob.begin()))
        return std::unexpected(std::string("not a protected save"));
    Key key{};
    const wire::WipeOnExit wipe(key);
    auto found = read_key(key_file_, key);
    if (!found) return std::unexpected(found.error());
    // Unlike protect, a missing key is an error here, never a reason to make a new one.
    if (!*found) return std::unexpected(std::string("no key"));
    const auto nonce = blob.subspan(MAGIC.size()).first<wire::GCM_NONCE_LEN>();
    const auto body = blob.subspan(MAGIC.size() + wire::GCM_NONCE_LEN, blob.size() - OVERHEAD);
    const auto tag = blob.last<wire::GCM_TAG_LEN>();
    wire::Bytes plain(body.size());
    const std::span<std::uint8_t> out[] = {plain};
    wire::AesGcmKey cipher(key);
    // A wrong key or any altered byte of magic, nonce, body or tag fails here.
    if (!cipher.open(nonce, MAGIC, body, tag, out)) return std::unexpected(std::string("authentication failed"));
    return plain;
}

}  // namespace vexa::extensions
