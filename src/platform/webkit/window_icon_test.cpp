/*
 * Checks render_svg and page_icon_source against the embedded page's icon and small inline SVGs.
 * It covers the output size, visible pixels, RGBA byte order and the added alpha channel. It also
 * checks that non-pictures, a zero size and a page without an icon give nothing.
 */
#include "platform/webkit/window_icon.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

namespace vexa::platform {
namespace {

// Reads only every fourth byte, the alpha of each RGBA pixel, so a fully transparent image counts
// as showing nothing.
bool shows_something(const context::RgbaImage& image) {
    for (std::size_t i = 3; i < image.pixels.size(); i += 4)
        if (image.pixels[i] != 0) return true;
    return false;
}

// Views the text's characters as the raw bytes render_svg takes, without copying them.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(WindowIcon, ThePageIconRendersAtTheSizeAskedFor) {
    const auto icon = context::load_window_icon(page_icon_source(context::embedded_page_assets()));
    ASSERT_TRUE(icon) << "the page's icon.svg did not render";
    EXPECT_EQ(icon->width, static_cast<std::uint32_t>(large_icon_size()));
    EXPECT_EQ(icon->height, icon->width);
    EXPECT_TRUE(shows_something(*icon));

    const auto svg = context::embedded_page_assets().look_up("/icon.svg").value();
    // 64 x 40 checks that width and height are honoured separately, not taken as one square size.
    for (const auto [w, h] : {std::pair{32u, 32u}, {48u, 48u}, {64u, 40u}, {256u, 256u}}) {
        const auto image = render_svg(svg, w, h);
        ASSERT_TRUE(image) << w << "x" << h;
        EXPECT_EQ(image->width, w);
        EXPECT_EQ(image->height, h);
        EXPECT_EQ(image->pixels.size(), std::size_t{w} * h * 4);
        EXPECT_TRUE(shows_something(*image)) << w << "x" << h;
    }
}

TEST(WindowIcon, KeepsTransparencyAndTheColourOrder) {
    // Left half transparent, right half opaque red.
    const auto half = render_svg(bytes_of(R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4">)"
                                          R"(<rect x="2" width="2" height="4" fill="#ff0000"/></svg>)"),
                                 4, 4);
    ASSERT_TRUE(half);
    EXPECT_EQ(half->pixels[3], 0) << "top left is transparent";
    // Bytes 12 to 15 are pixel 3 of the first row (3 x 4 = 12), the top-right corner of a 4-pixel
    // row.
    EXPECT_EQ(std::vector<std::uint8_t>(half->pixels.begin() + 12, half->pixels.begin() + 16),
              (std::vector<std::uint8_t>{255, 0, 0, 255}))
        << "top right is opaque red, red first";
    // A picture without any transparency still has its alpha channel, all opaque.
    const auto opaque = render_svg(bytes_of(R"(<svg xmlns="http://www.w3.org/2000/svg" width="2" height="2">)"
                                            R"(<rect width="2" height="2" fill="#0000ff"/></svg>)"),
                                   2, 2);
    ASSERT_TRUE(opaque);
    // Four blue pixels, each with the alpha of 255 that gdk_pixbuf_add_alpha fills in.
    EXPECT_EQ(opaque->pixels, (std::vector<std::uint8_t>{0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255}));
}

TEST(WindowIcon, WhatIsNoPictureGivesNoIcon) {
    for (const std::string_view text : {std::string_view{}, std::string_view{"not a picture"},
                                        std::string_view{"<svg xmlns=\"http://www.w3.org/2000/svg\""}}) {
        // Empty text, plain text and an unclosed svg tag each fail to load.
        EXPECT_FALSE(render_svg(bytes_of(text), 32, 32)) << text;
    }
    const auto svg = context::embedded_page_assets().look_up("/icon.svg").value();
    // A zero width fails the size check before anything is loaded.
    EXPECT_FALSE(render_svg(svg, 0, 32));
    const context::PageAssets empty{};
    // An empty PageAssets has no "/icon.svg", so the render step returns nothing.
    EXPECT_FALSE(context::load_window_icon(page_icon_source(empty))) << "a page without an icon";
}

}  // namespace
}  // namespace vexa::platform
