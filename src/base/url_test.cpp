/*
 * Checks parse_url against a JSON table of inputs with the expected href, host and web-address
 * flag for each, then checks one complete reading field by field.
 */
#include "base/url.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vexa::base {
namespace {

// tests/url/cases.json: node's URL parser's reading of each address (checked against node by
// tests/url/node-agrees.test.mjs); rows with "node" are where this reader refuses on purpose.
nlohmann::json cases() {
    // The path is built from the VEXA_SOURCE_DIR macro, not from the working directory.
    std::ifstream file(VEXA_SOURCE_DIR "/tests/url/cases.json");
    std::stringstream text;
    text << file.rdbuf();
    return nlohmann::json::parse(text.str());
}

TEST(Url, ReadsAddressesAsABrowserDoes) {
    const auto rows = cases();
    // Stops an empty or cut-short table from passing without testing anything.
    ASSERT_GT(rows.size(), 50u);
    for (const auto& row : rows) {
        const std::string input = row.at("input");
        SCOPED_TRACE(nlohmann::json(input).dump());
        const auto url = parse_url(input);
        // A null href means the input must be refused. The streamed href is only evaluated when
        // this expectation fails, which is exactly when url holds a value.
        if (row.at("href").is_null()) {
            EXPECT_FALSE(url.has_value()) << url->href();
            continue;
        }
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->href(), row.at("href").get<std::string>());
        // A null host means no authority at all, which is different from an empty host.
        if (row.at("host").is_null()) EXPECT_FALSE(url->host.has_value());
        else EXPECT_EQ(url->host, std::optional<std::string>(row.at("host").get<std::string>()));
        EXPECT_EQ(is_web_address(*url), row.at("web").get<bool>());
    }
}

TEST(Url, PartsOfTheReading) {
    // One input covers lower-casing of scheme and host, credentials, a non-default port, ".."
    // removal, a query and a fragment.
    const auto url = parse_url("HTTPS://u:p@Market.Example:8443/a/../b?q=1#top");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->username, "u");
    EXPECT_EQ(url->password, "p");
    EXPECT_EQ(url->host, "market.example");
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->path_text(), "/b");
    EXPECT_EQ(url->query, "q=1");
    EXPECT_EQ(url->fragment, "top");
    EXPECT_EQ(url->href(false), "https://u:p@market.example:8443/b?q=1");

    // about is not special and the text after the scheme has no leading slash, so the path is
    // opaque.
    const auto opaque = parse_url("about:blank");
    ASSERT_TRUE(opaque);
    EXPECT_TRUE(opaque->opaque_path);
    EXPECT_EQ(opaque->path_text(), "blank");
    EXPECT_FALSE(opaque->query);
}

}  // namespace
}  // namespace vexa::base
