#pragma once
// Opening a file the program stored, for reading, without ever waiting on what stands at its
// path: a FIFO or a device there does not hold the open (nor the read after it), and nothing but a
// regular file is handed out.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "platform/unique_fd.hpp"

namespace vexa::platform {

struct StoredFile {
    UniqueFd fd;
    std::uint64_t size = 0;
};

struct StoredFileError {
    enum Kind {
        missing,     // nothing at the path, or a folder on the way is missing
        not_a_file,  // a FIFO, socket or device: nothing a program stores
        unreadable,  // a folder, a link where none is followed, or the open or its metadata failed
    };
    Kind kind;
    int error = 0;  // the system's error number, when a call failed
};

// `follow_links` false refuses a symbolic link at the path itself (unreadable).
std::expected<StoredFile, StoredFileError> open_stored_file(const std::filesystem::path& path, bool follow_links = true);

// "what: " and the reason, for error texts.
std::string stored_file_error_text(std::string_view what, const StoredFileError& error);

}  // namespace vexa::platform
