#pragma once
// Files as tests set them up and look at them.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/atomic_file.hpp"

namespace vexa::platform {

// The content of a regular file, or nothing when there is none at `path`.
inline std::optional<std::string> file_content(const std::filesystem::path& path) {
    if (!std::filesystem::is_regular_file(path)) return std::nullopt;
    auto content = read_file(path);
    if (!content) throw std::runtime_error(content.error());
    return std::move(*content);
}

// Writes `bytes` as the whole file, making its folders.
inline void put_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    if (auto written = replace_file(path, bytes); !written) throw std::runtime_error(written.error());
}

}  // namespace vexa::platform
