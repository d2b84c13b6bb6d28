/*
 * Replaces a file's content in one step and reads a file whole. Both replace functions open a
 * temporary and hand it to write_and_move, which writes, flushes and closes it, renames it over
 * the target and flushes the directory, so the target holds either the old or the new content.
 * They differ only in the temporary: a fresh unique name beside the target, or a fixed path that
 * is truncated. Errors come back as text built from errno.
 */
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/stored_file.hpp"

namespace vexa::platform {

namespace {

// Reads errno when called, so it must run before any clean-up call that can overwrite it.
std::string system_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// A write may store only part of the buffer; the loop resumes from the first unwritten byte and
// retries calls cut short by a signal.
bool write_all(int fd, std::string_view content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes `content` into the open `fd` (the file `name`), flushes it, closes it and renames it
// over `path`; on failure the file `name` is removed.
std::expected<void, std::string> write_and_move(int fd, const std::string& name, const std::filesystem::path& path,
                                                std::string_view content) {
    // The error's text is taken before the clean-up can change errno.
    const auto fail = [&](std::string_view what, bool still_open) {
        std::string error = system_error(what);
        if (still_open) ::close(fd);
        ::unlink(name.c_str());
        return std::unexpected(std::move(error));
    };
    if (!write_all(fd, content)) return fail("write", true);
    if (::fsync(fd) != 0) return fail("flush", true);
    // From here on fd has been passed to close, so the failure path must not close it again.
    if (::close(fd) != 0) return fail("close", false);
    // The temporary sits in the target's directory, so the rename stays on one file system and
    // swaps the name in one step.
    if (::rename(name.c_str(), path.c_str()) != 0) return fail("rename", false);
    // The rename lives in the directory; without this a crash may bring back the old file.
    const std::filesystem::path directory = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace

std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view content) {
    const std::filesystem::path directory = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // For "/a/settings.json" the template is "/a/.settings.json.XXXXXX"; mkostemp rewrites the six
    // X's inside this string's buffer and creates the file exclusively.
    std::string name = (directory / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(system_error("create"));
    return write_and_move(fd, name, path, content);
}

std::expected<void, std::string> replace_file_through(const std::filesystem::path& path,
                                                      const std::filesystem::path& temporary, std::string_view content) {
    // O_NOFOLLOW refuses a symbolic link at the temporary's name, and O_TRUNC drops a stale longer
    // content so none of it trails the new one.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        std::string error = system_error("create");
        ::unlink(temporary.c_str());
        return std::unexpected(std::move(error));
    }
    return write_and_move(fd, temporary.string(), path, content);
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    const auto file = open_stored_file(path);
    if (!file) return std::unexpected(stored_file_error_text("open", file.error()));
    std::string content;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(file->fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error("read"));
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

}  // namespace vexa::platform
