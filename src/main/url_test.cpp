#include "main/url.hpp"

#include <gtest/gtest.h>

namespace vexa::main {
namespace {

struct UrlCase {
    const char* text;
    bool parses;
    const char* scheme = "";
    const char* host = nullptr;  // nullptr: no host
    int port = -1;               // -1: none
    const char* username = "";
    const char* password = "";
};

TEST(Url, ParseTable) {
    const UrlCase cases[] = {
        {"https://market.example/catalog.json", true, "https", "market.example"},
        {"HTTP://Market.EXAMPLE:8080/a?b#c", true, "http", "market.example", 8080},
        {"http://h:80/", true, "http", "h"},
        {"https://h:443", true, "https", "h"},
        {"http://h:/", true, "http", "h"},
        {"  http://h/\t ", true, "http", "h"},
        {"http://h\n.example/", true, "http", "h.example"},
        {"https:market.example", true, "https", "market.example"},
        {"http://user@h/", true, "http", "h", -1, "user"},
        {"http://:pw@h/", true, "http", "h", -1, "", "pw"},
        {"http://[::1]:9/", true, "http", "[::1]", 9},
        {"http://%68ost/", true, "http", "host"},
        {"vexa://localhost/index.html", true, "vexa", "localhost"},
        {"vexa://localhost:1234/", true, "vexa", "localhost", 1234},
        {"vexa://LOCALHOST/", true, "vexa", "LOCALHOST"},
        {"file:///etc/passwd", true, "file", ""},
        {"about:blank", true, "about"},
        {"mailto:a@b", true, "mailto"},
        {"", false},
        {"no scheme", false},
        {"/relative/path", false},
        {"1http://h/", false},
        {"http://", false},
        {"http:///", false},
        {"http://h:65536/", false},
        {"http://h:8a/", false},
        {"http://h h/", false},
        {"http://h<x/", false},
        {"http://h%20x/", false},
        {"http://[::1/", false},
    };
    for (const auto& c : cases) {
        const auto url = parse_url(c.text);
        ASSERT_EQ(url.has_value(), c.parses) << c.text;
        if (!url) continue;
        EXPECT_EQ(url->scheme, c.scheme) << c.text;
        if (c.host) EXPECT_EQ(url->host, std::optional<std::string>(c.host)) << c.text;
        else EXPECT_FALSE(url->host.has_value()) << c.text;
        if (c.port >= 0) EXPECT_EQ(url->port, std::optional<std::uint16_t>(c.port)) << c.text;
        else EXPECT_FALSE(url->port.has_value()) << c.text;
        EXPECT_EQ(url->username, c.username) << c.text;
        EXPECT_EQ(url->password, c.password) << c.text;
    }
}

TEST(Url, OnlyOurPageOriginIsTheApp) {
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
        ASSERT_TRUE(url) << text;
        EXPECT_EQ(is_app_origin(*url), expected) << text;
        EXPECT_EQ(is_app_page(text), expected) << text;
    }
    EXPECT_FALSE(is_app_page("not a url"));
    EXPECT_FALSE(is_app_page("about:srcdoc")) << "a frame's document is not the page";
}

TEST(Url, NavigationStaysOnOurPage) {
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
