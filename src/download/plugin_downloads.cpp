/*
 * Fetches market artifacts into the data folder through download_artifact, giving it the declared
 * URL, hash, size and a size cap for each kind. Packages are stored at a path named by their hash
 * and returned as their UTF-8 text. Components are stored at the path the descriptor gives, with
 * mode 0755, and answer a fixed ready JSON.
 */
#include "download/plugin_downloads.hpp"

#include "base/utf8.hpp"
#include "download/component_slot.hpp"
#include "download/download_texts.hpp"
#include "platform/atomic_file.hpp"

namespace vexa::download {

namespace {

// Components are started from their file.
constexpr unsigned EXECUTABLE_MODE = 0755;

}  // namespace

std::expected<std::string, std::string> download_package(const DownloadServices& services,
                                                         const std::filesystem::path& data_dir, const Artifact& artifact) {
    // A null path means the hash cannot name a file; this is reported as an invalid manifest
    // before any network use.
    const auto target = package_path(data_dir, artifact.sha256);
    if (!target) return std::unexpected(std::string(text::MANIFEST_INVALID));
    if (auto done = download_artifact(services, artifact.url, artifact.sha256, artifact.size, MAX_PACKAGE_SIZE, *target);
        !done)
        return std::unexpected(std::move(done.error()));
    // The file is read back from disk, so the text returned is what was stored; an unreadable file
    // and a non-UTF-8 file give the same error.
    auto content = platform::read_file(*target);
    if (!content || !base::is_valid_utf8(*content))
        return std::unexpected(std::string(text::PACKAGE_TEXT_INVALID));
    return std::move(*content);
}

std::expected<std::string, std::string> prepare_component(const DownloadServices& services,
                                                          const std::filesystem::path& data_dir,
                                                          const Descriptor& descriptor) {
    const auto target = component_exe_path(data_dir, descriptor);
    if (!target) return std::unexpected(std::string(DESCRIPTOR_INVALID));
    if (auto done = download_artifact(services, descriptor.url, descriptor.sha256, descriptor.size, MAX_COMPONENT_SIZE,
                                      *target, EXECUTABLE_MODE);
        !done)
        return std::unexpected(std::move(done.error()));
    return std::string(R"({"ready":true})");
}

}  // namespace vexa::download
