/*
 * Builds the file paths of components and packages inside the data directory, each named by its
 * hash.
 */
#include "download/component_slot.hpp"

namespace vexa::download {

namespace {

std::optional<std::filesystem::path> file_in(const std::filesystem::path& data_dir, std::string_view folder,
                                             std::string_view sha256, std::string_view extension) {
    // The hex check keeps separators and dots out of the name, so the path stays inside folder.
    if (!is_sha256_hex(sha256)) return std::nullopt;
    return data_dir / folder / (std::string(sha256) + std::string(extension));
}

}  // namespace

std::optional<std::filesystem::path> component_exe_path(const std::filesystem::path& data_dir, const Descriptor& descriptor) {
    return file_in(data_dir, COMPONENTS_FOLDER, descriptor.sha256, ".exe");
}

std::optional<std::filesystem::path> package_path(const std::filesystem::path& data_dir, std::string_view sha256) {
    return file_in(data_dir, PACKAGES_FOLDER, sha256, ".json");
}

}  // namespace vexa::download
