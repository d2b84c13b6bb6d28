#pragma once
// Whether a file on disk is the one a record declares.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace vexa::download {

inline constexpr std::size_t VERIFY_BLOCK = 65536;

// True when the file exists, is exactly `size` bytes long, reads to its end, and its lower-case
// hexadecimal SHA-256 equals `sha256`. Any failure gives false.
bool verify_file(const std::filesystem::path& path, std::string_view sha256, std::uint64_t size);

}  // namespace vexa::download
