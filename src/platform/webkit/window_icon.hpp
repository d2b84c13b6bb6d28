#pragma once
// The program's window icon on GTK: the page's own icon ("/icon.svg" of the embedded page),
// rendered at the desktop's large-icon size, and made the default icon of every window.
#include <cstdint>
#include <optional>
#include <span>

#include "context/app_context.hpp"
#include "context/page_assets.hpp"

namespace vexa::platform {

// Large icons on this desktop: GTK's dialog icon size.
int large_icon_size();

// Renders an SVG picture to exactly `width` x `height` pixels, unpremultiplied RGBA; nothing when
// it is no picture the loader can read.
std::optional<context::RgbaImage> render_svg(std::span<const std::uint8_t> svg, std::uint32_t width, std::uint32_t height);

// The icon source of the application context: the large-icon size, and "/icon.svg" of `page`
// rendered at the size asked for. `page` must outlive the source. Needs no display.
context::IconSource page_icon_source(const context::PageAssets& page);

// Every window made from now on shows `icon` unless it names one of its own. On the UI thread.
void set_default_window_icon(const context::RgbaImage& icon);

}  // namespace vexa::platform
