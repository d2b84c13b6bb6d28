#pragma once
// "marketDownload" and "extensionPrepare" once the record is read and the download lock is held.
#include <expected>
#include <filesystem>
#include <string>

#include "download/artifact.hpp"
#include "download/download_artifact.hpp"

namespace vexa::download {

// The package file downloaded into data_dir/packages and answered as its text ("插件文本无效"
// when it is not UTF-8).
std::expected<std::string, std::string> download_package(const DownloadServices& services,
                                                         const std::filesystem::path& data_dir, const Artifact& artifact);

// The component file downloaded into data_dir/components; the text {"ready":true}. The
// descriptor has passed check_descriptor; an empty url fails as an invalid address.
std::expected<std::string, std::string> prepare_component(const DownloadServices& services,
                                                          const std::filesystem::path& data_dir,
                                                          const Descriptor& descriptor);

}  // namespace vexa::download
