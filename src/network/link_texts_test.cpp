// The user texts chosen for socket errors and for the ways a WebSocket opening fails.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "network/connect_error.hpp"
#include "network/link_texts.hpp"
#include "network/opening_failure.hpp"

namespace vexa::network {
namespace {

namespace error = boost::asio::error;

// Each row pairs an error code with the text connect_error_text must give. Named asio errors and
// raw errno values are both covered: EPERM in the system category and EACCES in the generic
// category must both map to permission_denied.
TEST(ConnectErrorText, GoesByTheKindOfTheError) {
    struct Case {
        boost::system::error_code error;
        std::string_view text;
    };
    const Case cases[] = {
        {error::access_denied, link_text::permission_denied},
        {{EPERM, boost::system::system_category()}, link_text::permission_denied},
        {error::connection_refused, link_text::connection_refused},
        {error::connection_reset, link_text::connection_interrupted},
        {error::connection_aborted, link_text::connection_interrupted},
        {error::broken_pipe, link_text::connection_interrupted},
        {error::shut_down, link_text::connection_interrupted},
        {error::eof, link_text::connection_interrupted},
        {error::timed_out, link_text::connection_timed_out},
        {error::operation_aborted, link_text::connection_timed_out},
        {error::host_unreachable, link_text::connection_other},
        {error::network_unreachable, link_text::connection_other},
        {error::address_in_use, link_text::connection_other},
        {error::host_not_found, link_text::connection_other},
        {{EACCES, boost::system::generic_category()}, link_text::permission_denied},
    };
    // EXPECT rather than ASSERT, so every row is checked even after one fails; the streamed
    // message() names the code whose row failed.
    for (const auto& c : cases) EXPECT_EQ(connect_error_text(c.error), c.text) << c.error.message();
}

// Covers every Kind once, and io twice to show that it defers to connect_error_text (refused
// versus eof). http_status is tested with 404 and with 200, because any status is reported as a
// refused upgrade, 200 included.
TEST(OpeningFailureText, OneTextForEachKind) {
    using Kind = OpeningFailure::Kind;
    struct Case {
        OpeningFailure failure;
        std::string text;
    };
    // The http_status rows spell out the whole joined text rather than reusing the constants, so
    // they also check that the prefix, the decimal status and the suffix meet with no extra
    // characters.
    const Case cases[] = {
        {{Kind::closed, {}, 0}, std::string(link_text::websocket_closed)},
        {{Kind::io, error::connection_refused, 0}, std::string(link_text::connection_refused)},
        {{Kind::io, error::eof, 0}, std::string(link_text::connection_interrupted)},
        {{Kind::tls_name, {}, 0}, std::string(link_text::tls_handshake_failed)},
        {{Kind::invalid_address, {}, 0}, std::string(link_text::websocket_address_invalid)},
        {{Kind::http_status, {}, 404}, "服务端 WebSocket 接入被拒绝（HTTP 404），请检查反向代理和 /ws 地址"},
        {{Kind::http_status, {}, 200}, "服务端 WebSocket 接入被拒绝（HTTP 200），请检查反向代理和 /ws 地址"},
        {{Kind::protocol, {}, 0}, std::string(link_text::websocket_protocol_error)},
    };
    for (const auto& c : cases) EXPECT_EQ(opening_failure_text(c.failure), c.text);
}

}  // namespace
}  // namespace vexa::network
