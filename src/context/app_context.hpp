#pragma once
// The application context: everything the shell needs before it can build the application.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/page_assets.hpp"
#include "context/page_look.hpp"
#include "context/semver.hpp"

namespace vexa::context {

struct AppConfiguration {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string content_security_policy;  // PAGE_CSP, one policy text
    std::string page_directory;           // where the page came from at build time
};

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4, rows top down, R G B A
};

struct AppPackage {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct AppContext {
    AppConfiguration configuration;
    std::unique_ptr<const PageAssets> assets;
    std::optional<RgbaImage> window_icon;
    PageLook page_look;  // read from the page
    AppPackage package;
};

// How the default window icon is obtained on this platform.
struct IconSource {
    // The system's large-icon size; 0 or below means 32.
    std::function<int()> width = [] { return 0; };
    std::function<int()> height = [] { return 0; };
    // Renders the program's icon at the given size; nothing when that fails.
    std::function<std::optional<RgbaImage>(std::uint32_t, std::uint32_t)> render =
        [](std::uint32_t, std::uint32_t) { return std::optional<RgbaImage>{}; };
};

// Builds the record in one pass from constants. It has no error result: a version text that
// does not parse throws, and the caller treats that as a failed start.
AppContext build_app_context(PageAssets assets, const IconSource& icons = {});

// The icon step on its own: sizes normalised, a failed or mis-sized render gives no icon.
std::optional<RgbaImage> load_window_icon(const IconSource& icons);

}  // namespace vexa::context
