/*
 * Checks the address helpers with tables: the URL and Host built from the settings, and for each
 * host whether it may stand in a URL and whether TLS can name it.
 */
#include "network/websocket_address.hpp"

#include <gtest/gtest.h>

namespace vexa::network {
namespace {

TEST(WebSocketAddress, SchemeHostAndPortOfTheSettings) {
    struct Case {
        LinkSettings settings;
        std::string url;
        std::string authority;
    };
    // Each row pairs a host, port and transport with the expected URL and Host. The port is
    // dropped from the Host only where it equals the scheme's default, 80 for ws and 443 for wss.
    const Case cases[] = {
        {{"::1", 8888, "HTTP"}, "ws://[::1]:8888/ws", "[::1]:8888"},
        {{"2001:db8::1", 443, "HTTPS"}, "wss://[2001:db8::1]:443/ws", "[2001:db8::1]"},
        {{"room.example", 80, "HTTP"}, "ws://room.example:80/ws", "room.example"},
        {{"room.example", 80, "HTTPS"}, "wss://room.example:80/ws", "room.example:80"},
        {{"127.0.0.1", 9000, "https"}, "ws://127.0.0.1:9000/ws", "127.0.0.1:9000"},  // only "HTTPS" is TLS
        {{"h", 1, "TCP"}, "ws://h:1/ws", "h:1"},
    };
    for (const auto& c : cases) {
        const auto address = websocket_address(c.settings);
        EXPECT_EQ(websocket_url(address), c.url);
        EXPECT_EQ(websocket_authority(address), c.authority);
    }
}

TEST(WebSocketAddress, HostsAUrlCanHoldAndHostsTlsCanName) {
    struct Case {
        std::string_view host;
        bool url;
        bool tls;
    };
    // Rows where url is true and tls is false are names a URL accepts that break the DNS label
    // rules: a '-' at a label's end, an empty label, a non-ASCII byte, or '!'.
    const Case cases[] = {
        {"room.example", true, true},
        {"room.example.", true, true},
        {"localhost", true, true},
        {"_srv.room-1.example", true, true},
        {"127.0.0.1", true, true},
        {"::1", true, true},
        {"2001:db8::1", true, true},
        {"-room.example", true, false},
        {"room-.example", true, false},
        {"room..example", true, false},
        {"房间.example", true, false},
        {"room!.example", true, false},
        {"room example", false, false},
        {"room%20", false, false},
        {"a<b", false, false},
        {"1:2", false, false},
        {"[::1]", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_url_host(c.host), c.url) << c.host;
        EXPECT_EQ(is_tls_server_name(c.host), c.tls) << c.host;
    }
    EXPECT_FALSE(is_tls_server_name(std::string(64, 'a') + ".example")) << "a label of 64 bytes";
    EXPECT_TRUE(is_tls_server_name(std::string(63, 'a') + ".example"));
    std::string long_name;
    // Sixty-four "abc." give 256 bytes, which is 255 once the trailing dot is dropped and still
    // over 253.
    for (int i = 0; i < 64; ++i) long_name += "abc.";
    EXPECT_FALSE(is_tls_server_name(long_name)) << "longer than 253 bytes";
}

}  // namespace
}  // namespace vexa::network
