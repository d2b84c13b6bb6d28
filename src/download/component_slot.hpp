#pragma once
// The slot of the one native component that may run, with the data directory its files live in
// and the lock that lets one download run at a time in the whole program.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "download/artifact.hpp"
#include "download/async_mutex.hpp"

namespace vexa::extensions {
// A running native component; defined in extensions/native_component.hpp.
struct NativeComponent;
}  // namespace vexa::extensions

namespace vexa::download {

inline constexpr std::string_view PACKAGES_FOLDER = "packages";
inline constexpr std::string_view COMPONENTS_FOLDER = "components";
inline constexpr std::string_view COMPONENT_DATA_FOLDER = "component-data";

// Built once by setup and never replaced.
struct ComponentSlot {
    explicit ComponentSlot(std::filesystem::path dir) : data_dir(std::move(dir)) {}

    // The configuration directory: base of "packages", "components" and "component-data".
    const std::filesystem::path data_dir;

    // The running component, or empty. Lock order: this lock, then the component's own locks.
    struct Active {
        std::mutex mutex;
        std::shared_ptr<extensions::NativeComponent> component;
    } active;

    // Held by "marketDownload" and "extensionPrepare" for a whole download; a launch does not take it.
    AsyncMutex download_lock;
};

// data_dir/components/{sha256}.exe; nothing unless the sha256 is 64 lower-case hexadecimal
// characters, so no other text ever becomes part of a path.
std::optional<std::filesystem::path> component_exe_path(const std::filesystem::path& data_dir, const Descriptor& descriptor);

// data_dir/packages/{sha256}.json, under the same rule.
std::optional<std::filesystem::path> package_path(const std::filesystem::path& data_dir, std::string_view sha256);

}  // namespace vexa::download
