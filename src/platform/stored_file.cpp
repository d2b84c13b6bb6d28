/*
 * Opens a path read-only without blocking and then uses fstat on that same descriptor, so the type
 * checked is the type of the file held, not of whatever later stands at the path. Failures are
 * sorted into StoredFileError kinds.
 */
#include "platform/stored_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace vexa::platform {

std::expected<StoredFile, StoredFileError> open_stored_file(const std::filesystem::path& path, bool follow_links) {
    // Without O_NONBLOCK the open of a FIFO waits for a writer; for a regular file it changes nothing.
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) {
        const int error = errno;
        // ENOTDIR means some part of the path is not a folder, which counts as missing.
        if (error == ENOENT || error == ENOTDIR) return std::unexpected(StoredFileError{StoredFileError::missing, error});
        return std::unexpected(StoredFileError{StoredFileError::unreadable, error});
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(StoredFileError{StoredFileError::unreadable, errno});
    // A folder opens read-only without error, so it is caught here and reported with EISDIR.
    if (S_ISDIR(info.st_mode)) return std::unexpected(StoredFileError{StoredFileError::unreadable, EISDIR});
    // not_a_file carries no error number; stored_file_error_text gives a fixed text for it.
    if (!S_ISREG(info.st_mode)) return std::unexpected(StoredFileError{StoredFileError::not_a_file});
    return StoredFile{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
}

std::string stored_file_error_text(std::string_view what, const StoredFileError& error) {
    const std::string reason = error.kind == StoredFileError::not_a_file ? "not a regular file" : std::strerror(error.error);
    return std::string(what) + ": " + reason;
}

}  // namespace vexa::platform
