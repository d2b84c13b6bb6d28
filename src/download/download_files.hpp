#pragma once
// The file operations of a download, behind an interface so that tests can make each one fail.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

namespace vexa::download {

// A partial file open for writing; closed when it goes, errors of that close ignored.
class PartialFile {
public:
    virtual ~PartialFile() = default;
    // The whole chunk, or false.
    virtual bool write(std::span<const std::uint8_t> bytes) = 0;
    // Flushed to the disk and closed; false when either fails.
    virtual bool finish() = 0;
};

class DownloadFiles {
public:
    virtual ~DownloadFiles() = default;
    // A file's length; nothing when its metadata cannot be read (missing or any other error).
    virtual std::optional<std::uint64_t> size_of(const std::filesystem::path& path) = 0;
    virtual bool create_directories(const std::filesystem::path& dir) = 0;
    // True when there is no file at `path` afterwards (none before counts).
    virtual bool remove(const std::filesystem::path& path) = 0;
    // Moves `from` over `to`, replacing it.
    virtual bool rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // Opened for appending, or truncated to nothing, and created with `mode` when missing; null on failure.
    virtual std::unique_ptr<PartialFile> open_partial(const std::filesystem::path& path, bool append, unsigned mode) = 0;
};

// The real files.
DownloadFiles& system_download_files();

}  // namespace vexa::download
