/*
 * Table-driven checks of both readers, with each case pairing input text with its expected result,
 * including inputs that must be refused. A last test reads both values from the embedded page and
 * from an empty table.
 */
#include "context/page_look.hpp"

#include <gtest/gtest.h>

namespace vexa::context {
namespace {

TEST(PageLook, TheBackgroundIsTheRootRulesBgColour) {
    // Most background cases expect this colour. The upper-case '#0C0C0F' and the white colour
    // inside a comment before the rule must still yield it.
    const RgbColour dark{0x0c, 0x0c, 0x0f};
    const struct {
        const char* css;
        std::optional<RgbColour> background;
    } cases[] = {
        {":root {\n  --bg: #0c0c0f;\n  --panel: #1c1c1e;\n}", dark},
        {":root{--panel:#1c1c1e;--bg:#0C0C0F}", dark},
        {"/* --bg: #ffffff */ :root { /* first */ --bg : #0c0c0f ; }", dark},
        {":root { --bg: #abc; }", RgbColour{0xaa, 0xbb, 0xcc}},
        {"body { --bg: #ffffff; } :root { --bg: #0c0c0f; }", dark},  // another rule's --bg is not it
        {":root { --bg-soft: #ffffff; --bg: #0c0c0f; }", dark},
        {":root { --panel: #1c1c1e; }", std::nullopt},
        {":root { --bg: var(--panel); }", std::nullopt},
        {":root { --bg: #0c0c0f80; }", std::nullopt},
        {":root { --bg: #0c0c0g; }", std::nullopt},
        {":root { --bg: rgb(12, 12, 15); }", std::nullopt},
        {":root { --bg: #0c0c0f", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(page_background(c.css), c.background) << c.css;
}

TEST(PageLook, TheLanguageIsTheHtmlElementsLang) {
    // The '<htmlx' case shows the search moving on to the real element. The unclosed tag shows
    // that a missing '>' refuses the whole tag even though its lang value is complete.
    const struct {
        const char* html;
        std::optional<std::string> language;
    } cases[] = {
        {"<!doctype html>\n<html lang=\"zh-CN\">\n<head>", "zh-CN"},
        {"<HTML class=x LANG='en-GB'>", "en-GB"},
        {"<html data-lang=\"fr\" lang=de>", "de"},
        {"<html xml:lang=\"fr\">", std::nullopt},
        {"<html>", std::nullopt},
        {"<htmlx lang=\"fr\"><html lang=\"it\">", "it"},
        {"<html lang=\"\">", std::nullopt},
        {"<html lang=\"zh CN\">", std::nullopt},
        {"<html lang=\"zh-CN\" onload=\"x\"", std::nullopt},
        {"<html lang=\"zh-CN;x\">", std::nullopt},
        {"<html lang=\"abcdefghij-abcdefghij-abcdefghij-abcdefghij\">", std::nullopt},
        {"<p lang=\"fr\">", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(page_language(c.html), c.language) << c.html;
}

TEST(PageLook, TheEmbeddedPageGivesBoth) {
    const auto look = read_page_look(embedded_page_assets());
    EXPECT_EQ(look.background, (RgbColour{0x0c, 0x0c, 0x0f}));
    EXPECT_EQ(look.language, "zh-CN");
    // An empty table yields no file, so both fields stay empty rather than anything failing.
    EXPECT_EQ(read_page_look(PageAssets{}).background, std::nullopt);
    EXPECT_EQ(read_page_look(PageAssets{}).language, std::nullopt);
}

}  // namespace
}  // namespace vexa::context
