#pragma once
// Replacing a file so that a crash leaves either the old or the new content, never a mix.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vexa::platform {

// Writes `content` to a new file beside `path`, flushes it to disk, renames it over `path` and
// flushes the directory. On failure `path` is untouched and the error carries the system's text.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view content);

// The same through a temporary file of a fixed name (created or truncated, mode 0600), which a
// failure removes again.
std::expected<void, std::string> replace_file_through(const std::filesystem::path& path,
                                                      const std::filesystem::path& temporary, std::string_view content);

// The whole content of a regular file, or the system's text when it cannot be read (a FIFO or
// device in its place is refused, never waited on).
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

}  // namespace vexa::platform
