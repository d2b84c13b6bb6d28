/*
 * Checks the policy constant directive by directive. Assembling it with the embedded page's hashes
 * must change only script-src and keep all ten directives in order.
 */
#include "context/page_policy.hpp"

#include <gtest/gtest.h>

namespace vexa::context {
namespace {

// Splits on '; ' exactly, the separator that assemble_page_policy writes between directives.
std::vector<std::string> directives(const std::string& policy) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto semi = policy.find("; ", start);
        out.push_back(policy.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
        if (semi == std::string::npos) break;
        start = semi + 2;
    }
    return out;
}

TEST(PagePolicy, DirectivesInOrderWithTheirSources) {
    const std::vector<std::string> expected = {
        "default-src 'self'",
        "script-src 'self' 'unsafe-inline' data: blob:",
        "worker-src 'self' blob: data:",
        "style-src 'self' 'unsafe-inline'",
        "img-src 'self' data: https: http:",
        "connect-src vexa: https: http:",
        "media-src 'self' blob: https: http:",
        "object-src 'none'",
        "frame-src 'none'",
        "base-uri 'self'",
    };
    EXPECT_EQ(directives(std::string(PAGE_CSP)), expected);
    EXPECT_EQ(PAGE_CSP.back(), '\'');  // no separator after the last directive
}

TEST(PagePolicy, ServedPolicyAppendsTheTenScriptHashes) {
    const auto& assets = embedded_page_assets();
    const auto hashes = assets.hash_sources("/index.html");
    // served[1] is script-src and served[3] is style-src. Style-src must stay as written, so none
    // of the hash sources for /index.html may be of the style kind.
    const auto served = directives(assemble_page_policy(PAGE_CSP, hashes));
    ASSERT_EQ(served.size(), 10u);
    std::string script_src = "script-src 'self' 'unsafe-inline' data: blob:";
    for (const auto& h : assets.script_hashes) script_src += " " + std::string(h.source);
    EXPECT_EQ(served[1], script_src);
    EXPECT_EQ(served[3], "style-src 'self' 'unsafe-inline'");
    const auto plain = directives(std::string(PAGE_CSP));
    for (std::size_t i : {0u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u}) EXPECT_EQ(served[i], plain[i]);
}

TEST(PagePolicy, AssemblyTrimsAndRoutesHashKinds) {
    static const HashSource hashes[] = {{HashKind::script, "'sha256-S'"}, {HashKind::style, "'sha256-T'"}};
    // Spaces around directives and the empty piece between ';;' are dropped, and each hash lands
    // only after the directive of its kind.
    EXPECT_EQ(assemble_page_policy(" script-src 'self' ;style-src 'self';; img-src data: ", hashes),
              "script-src 'self' 'sha256-S'; style-src 'self' 'sha256-T'; img-src data:");
    EXPECT_EQ(assemble_page_policy("", hashes), "");
}

}  // namespace
}  // namespace vexa::context
