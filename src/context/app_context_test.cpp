/*
 * Tests that the built context carries the product constants, the embedded page assets and, by
 * default, no icon. It also checks that the icon size follows the system metric with 32 as
 * fallback, that failed or mis-sized renders leave no icon, and which semantic version texts
 * parse.
 */
#include "context/app_context.hpp"

#include <gtest/gtest.h>

#include "context/page_policy.hpp"
#include "context/product.hpp"

namespace vexa::context {
namespace {

TEST(AppContext, CarriesTheProductConstantsAndThePage) {
    // The default IconSource renders nothing, so the context is expected to have no icon.
    const auto ctx = build_app_context(embedded_page_assets());
    EXPECT_EQ(ctx.configuration.product_name, "维克萨房间");
    EXPECT_EQ(ctx.configuration.version, "0.9.6");
    EXPECT_EQ(ctx.configuration.identifier, "tech.orvane.vexaroom");
    EXPECT_EQ(ctx.configuration.content_security_policy, PAGE_CSP);
    EXPECT_EQ(ctx.package.name, PRODUCT_NAME);
    EXPECT_EQ(ctx.package.version, (SemVer{0, 9, 6, {}, {}}));
    EXPECT_EQ(ctx.package.authors, "");
    EXPECT_EQ(ctx.package.description, "维克萨房间 Windows 客户端");
    EXPECT_EQ(ctx.package.package_name, "vexa-room");
    ASSERT_TRUE(ctx.assets);
    EXPECT_EQ(ctx.assets->list().size(), 14u);
    EXPECT_TRUE(ctx.assets->look_up("/index.html"));
    EXPECT_FALSE(ctx.window_icon);  // no icon source given
    EXPECT_EQ(ctx.page_look.language, "zh-CN");
}

// Makes an image whose pixel buffer matches its size, so load_window_icon accepts it when the size
// is the one requested.
RgbaImage solid(std::uint32_t w, std::uint32_t h) { return {w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 7)}; }

TEST(AppContext, WindowIconSizeFollowsTheSystemMetric) {
    struct Case {
        int metric_w, metric_h;
        std::uint32_t w, h;
    } cases[] = {{0, 0, 32, 32}, {-5, 48, 32, 48}, {48, 48, 48, 48}, {256, 0, 256, 32}};
    for (const auto& c : cases) {
        std::uint32_t asked_w = 0, asked_h = 0;
        // The render records the size it was asked for, so the test can compare it with the
        // expected fallback.
        IconSource icons{[&] { return c.metric_w; }, [&] { return c.metric_h; },
                         [&](std::uint32_t w, std::uint32_t h) {
                             asked_w = w;
                             asked_h = h;
                             return std::optional<RgbaImage>(solid(w, h));
                         }};
        const auto icon = load_window_icon(icons);
        ASSERT_TRUE(icon);
        EXPECT_EQ(asked_w, c.w);
        EXPECT_EQ(asked_h, c.h);
        EXPECT_EQ(icon->width, c.w);
    }
}

TEST(AppContext, AFailedOrMisSizedIconLeavesNone) {
    IconSource failing{[] { return 32; }, [] { return 32; }, [](std::uint32_t, std::uint32_t) { return std::optional<RgbaImage>{}; }};
    EXPECT_FALSE(load_window_icon(failing));
    // This source returns 128 by 128 when 32 by 32 was asked, so the size check refuses it.
    IconSource wrong{[] { return 32; }, [] { return 32; }, [](std::uint32_t, std::uint32_t) { return std::optional<RgbaImage>(solid(128, 128)); }};
    EXPECT_FALSE(load_window_icon(wrong));
    const auto ctx = build_app_context(embedded_page_assets(), failing);
    EXPECT_FALSE(ctx.window_icon);
}

TEST(SemVer, ParsesAndRefuses) {
    EXPECT_EQ(parse_semver("0.9.6"), (SemVer{0, 9, 6, {}, {}}));
    EXPECT_EQ(parse_semver("1.2.3-rc.1+build.5"), (SemVer{1, 2, 3, {"rc", "1"}, {"build", "5"}}));
    EXPECT_EQ(parse_semver("1.0.0+001"), (SemVer{1, 0, 0, {}, {"001"}}));
    // Refused: missing or extra parts, leading zeros in numbers, an empty or leading-zero numeric
    // prerelease, an empty build, letters, an empty identifier, a value beyond 64 bits, a leading
    // space and a non-ASCII identifier.
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "a.b.c", "1.2.3-a..b",
                            "18446744073709551616.0.0", " 1.2.3", "1.2.3-é"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

}  // namespace
}  // namespace vexa::context
