/*
 * Wraps a Boost.Beast WebSocket stream, over either a raw TCP socket or an OpenSSL stream, behind
 * WebSocketChannel. open checks the host and picks SecureStream or PlainStream. It runs the TLS
 * handshake when the address is secure and then the upgrade request, mapping each error to an
 * OpeningFailure kind. After that, send and receive forward to the stream, whose receive sorts
 * each read into binary, skipped, closed or failed. Every asynchronous call uses the as_tuple
 * token, so errors come back as values rather than exceptions.
 */
#include "network/websocket_channel.hpp"

#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/trusted_roots.hpp"
#include "wire/frame.hpp"

namespace vexa::network {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using Kind = OpeningFailure::Kind;

namespace {

constexpr auto token = asio::as_tuple(asio::use_awaitable);

OpeningFailure failure(Kind kind, boost::system::error_code error = {}, unsigned status = 0) {
    return {kind, error, status};
}

WebSocketChannel::Message message(WebSocketChannel::Message::Kind kind, wire::Bytes payload = {}) {
    return {kind, std::move(payload)};
}

// The end of the connection during the TLS handshake is an unexpected end of stream.
OpeningFailure tls_failure(const boost::system::error_code& error) {
    // A peer that drops the connection during the TLS handshake shows as stream_truncated; it is
    // reported as eof, like any other early end.
    if (error == ssl::error::stream_truncated) return failure(Kind::io, asio::error::eof);
    return failure(Kind::io, error);
}

OpeningFailure upgrade_failure(const boost::system::error_code& error, const websocket::response_type& response) {
    // A declined upgrade keeps the HTTP status of the server's response in the failure.
    if (error == websocket::error::upgrade_declined) return failure(Kind::http_status, {}, response.result_int());
    if (error == beast::http::error::end_of_stream || error == asio::error::eof ||
        error == ssl::error::stream_truncated || error == websocket::error::closed) {
        return failure(Kind::closed);
    }
    // Other errors from the operating system stay io with their code; anything else, such as a
    // malformed response, counts as protocol.
    if (error.category() == boost::system::system_category()) return failure(Kind::io, error);
    return failure(Kind::protocol);
}

// The system's roots, and the roots SSL_CERT_FILE and SSL_CERT_DIR name besides.
void trust_system_roots(ssl::context& context) {
    const auto env = [](const char* name) -> std::string {
        const char* value = std::getenv(name);
        // An unset variable becomes an empty string and is passed on as such.
        return value ? value : "";
    };
    platform::trust_system_roots(context.native_handle(), env(X509_get_default_cert_file_env()),
                                 env(X509_get_default_cert_dir_env()));
}

// Names the server for the certificate check; a DNS name also goes out as the server name
// indication, an address does not.
bool expect_server(SSL* ssl, const std::string& host) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // An address gets an IP check and no server name indication. Any OpenSSL call that fails makes
    // this return false, which open reports as tls_name.
    if (is_ip_literal(host)) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    // A wildcard in the certificate must cover a whole label; a partial one such as "r*.example"
    // does not match.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1 &&
           SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}

template <typename Next>
void configure(websocket::stream<Next>& ws) {
    // The largest message whose frame header can pass: a sealed frame, which the codec then
    // refuses with its own text.
    ws.read_message_max(wire::MAX_SEALED_FRAME_LEN);
    // Each message goes out as one frame and is never split.
    ws.auto_fragment(false);
    ws.binary(true);
    // The plain request: no agent header of the library's own.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
}

}  // namespace

struct WebSocketChannel::Stream {
    virtual ~Stream() = default;
    virtual asio::awaitable<std::expected<void, OpeningFailure>> open(const WebSocketAddress& address) = 0;
    virtual asio::awaitable<bool> send(wire::ByteView message) = 0;
    virtual asio::awaitable<Message> receive() = 0;
};

namespace {

template <typename Next>
class StreamOver : public WebSocketChannel::Stream {
public:
    template <typename... Args>
    explicit StreamOver(Args&&... args) : ws_(std::forward<Args>(args)...) {
        configure(ws_);
        // Beast reports control frames through this callback, so the close flag is set here and
        // receive checks it.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) close_received_ = true;
        });
    }
    ~StreamOver() override {
        boost::system::error_code ignored;
        // Closing the lowest layer, the TCP socket, ends the connection without a WebSocket close
        // message, also when open failed.
        beast::get_lowest_layer(ws_).close(ignored);
    }

    asio::awaitable<std::expected<void, OpeningFailure>> open(const WebSocketAddress& address) override {
        if constexpr (std::is_same_v<Next, ssl::stream<tcp::socket>>) {
            // The name is set before the TLS handshake so that the hello carries it and the
            // certificate is checked against it.
            if (!expect_server(ws_.next_layer().native_handle(), address.host)) co_return std::unexpected(failure(Kind::tls_name));
            const auto [error] = co_await ws_.next_layer().async_handshake(ssl::stream_base::client, token);
            if (error) co_return std::unexpected(tls_failure(error));
        }
        websocket::response_type response;
        // Runs over the TLS layer when the address is secure; the response is kept so that a
        // declined upgrade can report its status.
        const auto [error] = co_await ws_.async_handshake(response, websocket_authority(address), "/ws", token);
        if (error) co_return std::unexpected(upgrade_failure(error, response));
        co_return std::expected<void, OpeningFailure>{};
    }

    asio::awaitable<bool> send(wire::ByteView message) override {
        const auto [error, written] = co_await ws_.async_write(asio::buffer(message.data(), message.size()), token);
        co_return !error;
    }

    asio::awaitable<WebSocketChannel::Message> receive() override {
        using MessageKind = WebSocketChannel::Message::Kind;
        beast::flat_buffer buffer;
        const auto [error, read] = co_await ws_.async_read(buffer, token);
        // After the server's close message the read also answers it and waits for the end of the
        // connection; a server that shut its socket at once fails that answer, and it was still a close.
        if (close_received_ || error == websocket::error::closed || error == asio::error::eof ||
            error == ssl::error::stream_truncated) {
            co_return message(MessageKind::closed);
        }
        if (error) co_return message(MessageKind::failed);
        // A text message is marked skipped rather than failed, so the caller can read on.
        if (!ws_.got_binary()) co_return message(MessageKind::skipped);
        const auto data = buffer.cdata();
        const auto* bytes = static_cast<const std::uint8_t*>(data.data());
        // The payload is copied out of the buffer, because the buffer ends with this call.
        co_return message(MessageKind::binary, wire::Bytes(bytes, bytes + data.size()));
    }

private:
    websocket::stream<Next> ws_;
    bool close_received_ = false;
};

// The TLS context lives as long as the stream that uses it.
class SecureContext {
protected:
    // With verify_peer the handshake fails on a certificate that does not chain to a trusted root
    // or does not match the expected name.
    SecureContext() : context_(ssl::context::tls_client) {
        context_.set_verify_mode(ssl::verify_peer);
        trust_system_roots(context_);
    }
    ssl::context context_;
};

// SecureContext is listed first among the bases, so its context_ is built before StreamOver
// receives it in the constructor below.
class SecureStream final : private SecureContext, public StreamOver<ssl::stream<tcp::socket>> {
public:
    explicit SecureStream(tcp::socket socket) : StreamOver(std::move(socket), context_) {}
};

using PlainStream = StreamOver<tcp::socket>;

}  // namespace

WebSocketChannel::WebSocketChannel(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
WebSocketChannel::WebSocketChannel(WebSocketChannel&&) noexcept = default;
WebSocketChannel& WebSocketChannel::operator=(WebSocketChannel&&) noexcept = default;
WebSocketChannel::~WebSocketChannel() = default;

asio::awaitable<std::expected<WebSocketChannel, OpeningFailure>> WebSocketChannel::open(tcp::socket socket,
                                                                                       WebSocketAddress address) {
    if (!is_url_host(address.host)) co_return std::unexpected(failure(Kind::invalid_address));
    // Both checks come before any stream is built, so a bad host never starts a handshake.
    if (address.secure && !is_tls_server_name(address.host)) co_return std::unexpected(failure(Kind::tls_name));
    std::unique_ptr<Stream> stream;
    if (address.secure) {
        stream = std::make_unique<SecureStream>(std::move(socket));
    } else {
        stream = std::make_unique<PlainStream>(std::move(socket));
    }
    // On a failed open the stream goes out of scope, and its destructor closes the socket.
    if (auto opened = co_await stream->open(address); !opened) co_return std::unexpected(opened.error());
    co_return WebSocketChannel(std::move(stream));
}

asio::awaitable<bool> WebSocketChannel::send(wire::ByteView message) { return stream_->send(message); }

asio::awaitable<WebSocketChannel::Message> WebSocketChannel::receive() { return stream_->receive(); }

}  // namespace vexa::network
