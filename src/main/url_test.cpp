/*
 * Table tests for the origin check, the app-page check and the navigation rule, one case per
 * address.
 */
#include "main/url.hpp"

#include <gtest/gtest.h>

namespace vexa::main {
namespace {

// Port and path do not matter, while a different host, a missing "//", another scheme, or a
// look-alike host under another scheme is refused.
TEST(PageUrl, OnlyOurPageOriginIsTheApp) {
    const std::pair<const char*, bool> cases[] = {
        {"vexa://localhost/index.html", true},
        {"vexa://localhost:8080/x", true},
        {"vexa://localhost", true},
        {"VEXA://localhost/", true},
        {"vexa://LOCALHOST/", false},
        {"vexa://other/", false},
        {"vexa:localhost", false},
        {"http://localhost/", false},
        {"https://vexa.localhost/", false},
        {"http://vexa.localhost/", false},
        {"https://example.com/", false},
        {"about:blank", false},
    };
    for (const auto& [text, expected] : cases) {
        const auto url = parse_url(text);
        // Every address here must parse, so each false answer comes from the origin check and not
        // from a parse failure.
        ASSERT_TRUE(url) << text;
        EXPECT_EQ(is_app_origin(*url), expected) << text;
        EXPECT_EQ(is_app_page(text), expected) << text;
    }
    // An address that does not parse is never the app page.
    EXPECT_FALSE(is_app_page("not a url"));
    EXPECT_FALSE(is_app_page("about:srcdoc")) << "a frame's document is not the page";
}

// Frame documents are allowed, but about:config, data:, javascript:, file: and a blob of another
// origin are refused.
TEST(PageUrl, NavigationStaysOnOurPage) {
    const std::pair<const char*, bool> cases[] = {
        {"vexa://localhost/index.html", true},
        {"about:blank", true},
        {"about:srcdoc", true},
        {"blob:vexa://localhost/5b1c", true},
        {"blob:https://example.com/5b1c", false},
        {"about:config", false},
        {"https://example.com/", false},
        {"data:text/html,<p>", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"not a url", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(is_page_navigation(text), expected) << text;
}

}  // namespace
}  // namespace vexa::main
