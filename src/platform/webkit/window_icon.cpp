/*
 * Turns the page's SVG icon into an RGBA window icon. page_icon_source joins large_icon_size and
 * render_svg into a context::IconSource whose render step looks up "/icon.svg" in the page assets.
 * render_svg loads the SVG through a GdkPixbuf loader at the requested size and copies it row by
 * row into a tightly packed buffer. set_default_window_icon turns such an image back into a pixbuf
 * for GTK.
 */
#include "platform/webkit/window_icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <cstring>
#include <memory>
#include <vector>

namespace vexa::platform {

namespace {

struct PixbufUnref {
    void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufUnref>;

}  // namespace

int large_icon_size() {
    int width = 0;
    int height = 0;
    // A size GTK cannot look up gives 0, which render_svg then refuses as no icon.
    if (!gtk_icon_size_lookup(GTK_ICON_SIZE_DIALOG, &width, &height)) return 0;
    return width;
}

std::optional<context::RgbaImage> render_svg(std::span<const std::uint8_t> svg, std::uint32_t width, std::uint32_t height) {
    // The 4096 cap bounds the buffer: 4096 x 4096 x 4 bytes is at most 64 MiB.
    if (svg.empty() || width == 0 || height == 0 || width > 4096 || height > 4096) return std::nullopt;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type("image/svg+xml", nullptr);
    if (!loader) return std::nullopt;
    // Set before any data is written so the loader renders the vector picture at exactly this
    // size.
    gdk_pixbuf_loader_set_size(loader, static_cast<int>(width), static_cast<int>(height));
    const bool written = gdk_pixbuf_loader_write(loader, svg.data(), svg.size(), nullptr);
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);  // a loader is closed in any case
    const bool read = written && closed;
    Pixbuf pixbuf(read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr);
    if (pixbuf) g_object_ref(pixbuf.get());  // the loader's own reference goes with it
    g_object_unref(loader);
    if (!pixbuf) return std::nullopt;
    // A picture without transparency comes without an alpha channel; the icon always has one.
    if (!gdk_pixbuf_get_has_alpha(pixbuf.get())) pixbuf.reset(gdk_pixbuf_add_alpha(pixbuf.get(), FALSE, 0, 0, 0));
    // Anything but 8-bit RGB with four channels at exactly the asked size is refused, so the copy
    // below can take 4 bytes per pixel.
    if (!pixbuf || gdk_pixbuf_get_width(pixbuf.get()) != static_cast<int>(width) ||
        gdk_pixbuf_get_height(pixbuf.get()) != static_cast<int>(height) ||
        gdk_pixbuf_get_colorspace(pixbuf.get()) != GDK_COLORSPACE_RGB ||
        gdk_pixbuf_get_bits_per_sample(pixbuf.get()) != 8 || gdk_pixbuf_get_n_channels(pixbuf.get()) != 4)
        return std::nullopt;

    context::RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    const auto* rows = gdk_pixbuf_read_pixels(pixbuf.get());
    // Pixbuf rows may be padded to the rowstride. Copying width x 4 bytes per row drops that
    // padding: a 3-pixel row is 12 bytes even in a 16-byte stride.
    const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf.get()));
    for (std::uint32_t y = 0; y < height; ++y) std::memcpy(&image.pixels[std::size_t{y} * width * 4], rows + y * stride, width * 4);
    return image;
}

context::IconSource page_icon_source(const context::PageAssets& page) {
    return context::IconSource{
        .width = large_icon_size,
        .height = large_icon_size,
        .render = [&page](std::uint32_t width, std::uint32_t height) -> std::optional<context::RgbaImage> {
            const auto svg = page.look_up("/icon.svg");
            if (!svg) return std::nullopt;
            return render_svg(*svg, width, height);
        },
    };
}

void set_default_window_icon(const context::RgbaImage& icon) {
    GBytes* bytes = g_bytes_new(icon.pixels.data(), icon.pixels.size());
    // The image is tightly packed, so its rowstride is width x 4, such as 192 bytes for a 48-pixel
    // icon. TRUE matches the alpha channel render_svg always gives.
    Pixbuf pixbuf(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                            static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
    // The pixbuf keeps its own reference to the bytes, so this one can go.
    g_bytes_unref(bytes);
    // A pixbuf that could not be made leaves the current default icon as it was.
    if (pixbuf) gtk_window_set_default_icon(pixbuf.get());
}

}  // namespace vexa::platform
