#pragma once
// A WebSocket client connection over an already connected TCP socket, with TLS first for wss.
// Everything of the WebSocket and TLS libraries stays behind this interface (one translation unit).
//
// Messages are bounded by the largest plain frame; the server's pings are answered inside; the
// TLS certificate is always checked against the system's roots (SSL_CERT_FILE and SSL_CERT_DIR add
// roots) and against the host name or address.
#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "network/opening_failure.hpp"
#include "network/websocket_address.hpp"
#include "wire/bytes.hpp"

namespace vexa::network {

class WebSocketChannel {
public:
    struct Message {
        enum class Kind {
            binary,   // `payload` holds the message
            skipped,  // a text message: nothing for the link
            closed,   // a close message, or the end of the stream
            failed,   // a receive error (a message over the size limit too)
        };
        Kind kind = Kind::failed;
        wire::Bytes payload;
    };

    // The opening handshake for `address`: the plain request for its URL, nothing added.
    static boost::asio::awaitable<std::expected<WebSocketChannel, OpeningFailure>> open(
        boost::asio::ip::tcp::socket socket, WebSocketAddress address);

    WebSocketChannel(WebSocketChannel&&) noexcept;
    WebSocketChannel& operator=(WebSocketChannel&&) noexcept;
    // Releases the connection without a close message.
    ~WebSocketChannel();

    // One binary message, flushed; false when it could not be written. One send and one receive
    // may be under way at the same time.
    boost::asio::awaitable<bool> send(wire::ByteView message);
    boost::asio::awaitable<Message> receive();

    struct Stream;

private:
    explicit WebSocketChannel(std::unique_ptr<Stream> stream);
    std::unique_ptr<Stream> stream_;
};

}  // namespace vexa::network
