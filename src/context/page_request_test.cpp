/*
 * Runs request paths through serve_page_request against the embedded table. Each case checks the
 * served key, the content type and whether a policy is attached. Every fallback must serve the
 * entry document's exact bytes.
 */
#include "context/page_request.hpp"

#include <gtest/gtest.h>

#include "context/page_policy.hpp"

namespace vexa::context {
namespace {

TEST(PageRequest, PathsMapToFilesOrTheEntryDocument) {
    // Paths that do not name a key exactly all land on the entry document, because the path is
    // only looked up in the table. These include a different case, a trailing slash, a missing
    // leading slash and '..'.
    struct Case {
        std::string_view path;
        std::string_view key;
        std::string_view type;
    } cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/app.js", "/app.js", "text/javascript"},
        {"/app.js?v=2", "/app.js", "text/javascript"},
        {"/app.js#top", "/app.js", "text/javascript"},
        {"/style.css", "/style.css", "text/css"},
        {"/icon.svg", "/icon.svg", "image/svg+xml"},
        {"/plugin-trust.json", "/plugin-trust.json", "application/json"},
        {"/microphone-worklet.js", "/microphone-worklet.js", "text/javascript"},
        {"/App.js", "/index.html", "text/html"},          // keys are case-sensitive
        {"/../etc/passwd", "/index.html", "text/html"},   // never leaves the table
        {"/rooms/42", "/index.html", "text/html"},
        {"/app.js/", "/index.html", "text/html"},
        {"app.js", "/index.html", "text/html"},
        {"/?x=1", "/index.html", "text/html"},
    };
    const auto& assets = embedded_page_assets();
    const auto index = assets.look_up("/index.html");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto r = serve_page_request(assets, PAGE_CSP, c.path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->key, c.key);
        EXPECT_EQ(r->content_type, c.type);
        EXPECT_EQ(r->content_security_policy.has_value(), c.type == "text/html");
        if (c.key == "/index.html") {
            EXPECT_EQ(r->body, *index);
        }
    }
}

TEST(PageRequest, OnlyHtmlCarriesThePolicy) {
    const auto& assets = embedded_page_assets();
    const auto html = serve_page_request(assets, PAGE_CSP, "/");
    ASSERT_TRUE(html && html->content_security_policy);
    EXPECT_EQ(*html->content_security_policy, assemble_page_policy(PAGE_CSP, assets.hash_sources("/index.html")));
    // Each key is requested by name, and the index document, the only .html key in the table, is
    // the one that carries a policy.
    for (const auto& e : assets.list()) {
        const auto r = serve_page_request(assets, PAGE_CSP, e.key);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->content_security_policy.has_value(), e.key == "/index.html") << e.key;
    }
}

TEST(PageRequest, MissingEntryDocumentIsAnError) {
    const PageAssets empty{};
    // With no entry document the fallback has nothing to serve, so even '/' is an error.
    EXPECT_FALSE(serve_page_request(empty, PAGE_CSP, "/"));
}

}  // namespace
}  // namespace vexa::context
