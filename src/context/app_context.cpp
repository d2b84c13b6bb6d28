/*
 * Builds the application context from compile-time product constants, the page assets and an
 * optional icon source. The assets are moved into a const heap object before the page look is read
 * from them. The version constant is parsed as a semantic version, and a version that does not
 * parse throws instead of returning a partial context.
 */
#include "context/app_context.hpp"

#include <stdexcept>

#include "context/page_policy.hpp"
#include "context/product.hpp"

namespace vexa::context {

std::optional<RgbaImage> load_window_icon(const IconSource& icons) {
    const int w = icons.width();
    const int h = icons.height();
    // Each side falls back to 32 on its own when the system metric is 0 or below.
    const auto width = static_cast<std::uint32_t>(w > 0 ? w : 32);
    const auto height = static_cast<std::uint32_t>(h > 0 ? h : 32);
    auto image = icons.render(width, height);
    // The render is refused unless it has exactly the requested size and 4 bytes per pixel.
    if (!image || image->width != width || image->height != height ||
        image->pixels.size() != std::size_t{width} * height * 4)
        return std::nullopt;
    return image;
}

AppContext build_app_context(PageAssets assets, const IconSource& icons) {
    AppContext ctx;
    ctx.configuration = AppConfiguration{
        .product_name = std::string(PRODUCT_NAME),
        .version = std::string(APP_VERSION),
        .identifier = std::string(APP_IDENTIFIER),
        .content_security_policy = std::string(PAGE_CSP),
        .page_directory = std::string(PAGE_DIRECTORY),
    };
    ctx.assets = std::make_unique<const PageAssets>(std::move(assets));
    ctx.window_icon = load_window_icon(icons);
    // This must come after the assets are assigned, because it reads through that pointer.
    ctx.page_look = read_page_look(*ctx.assets);
    auto version = parse_semver(APP_VERSION);
    if (!version) throw std::runtime_error("invalid application version: " + version.error());
    ctx.package = AppPackage{
        .name = std::string(PRODUCT_NAME),
        .version = std::move(*version),
        .authors = {},
        .description = std::string(APP_DESCRIPTION),
        .package_name = std::string(PACKAGE_NAME),
    };
    return ctx;
}

}  // namespace vexa::context
