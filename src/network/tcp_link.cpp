/*
 * Runs one link over a plain TCP socket: connect, a key agreement of three frames, the server's
 * sealed identity reply, then the shared session loop over a carrier that seals and opens every
 * frame. key_agreement writes HELLO, reads SERVER_HELLO and writes the identity frame built from
 * both, which yields the cipher pair. run_tcp_link bounds the agreement and the reply read with
 * the service timings and turns each failure into its reason text. OrderlyClose is set up right
 * after connecting, so every later return passes through its shutdown and close.
 */
#include "network/tcp_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "network/connect_server.hpp"
#include "network/link_texts.hpp"
#include "network/session.hpp"
#include "base/within.hpp"
#include "wire/error_text.hpp"
#include "wire/frame.hpp"
#include "wire/handshake.hpp"
#include "wire/read_frame.hpp"
#include "wire/sealed_frame.hpp"

namespace vexa::network {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Shuts the sending direction down and closes the socket when the link ends, by any path.
class OrderlyClose {
public:
    explicit OrderlyClose(tcp::socket& socket) : socket_(socket) {}
    OrderlyClose(const OrderlyClose&) = delete;
    OrderlyClose& operator=(const OrderlyClose&) = delete;
    // Both calls take an error code, so a socket that is already reset or closed makes the
    // destructor throw nothing.
    ~OrderlyClose() {
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        socket_.close(ignored);
    }

private:
    tcp::socket& socket_;
};

asio::awaitable<bool> write_whole(tcp::socket& socket, wire::ByteView bytes) {
    const auto [error, written] =
        co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
    // An empty buffer also counts as a failure: a write must move at least one byte to succeed.
    co_return !error && written == bytes.size() && written > 0;
}

// HELLO, SERVER_HELLO, the identity frame; the session's cipher, or the failure's bare text.
asio::awaitable<std::expected<wire::SessionCipher, std::string>> key_agreement(tcp::socket& socket,
                                                                             base::RandomSource& random,
                                                                             const std::string& identity_json) {
    const auto hello = wire::encode_frame(wire::make_packet(wire::KIND_HELLO, wire::ByteView{}, wire::ByteView{}));
    if (!hello) co_return std::unexpected(hello.error());
    if (!co_await write_whole(socket, *hello)) co_return wire::fail(link_text::hello_send_failed);

    auto server_hello = co_await wire::read_frame(socket);
    if (!server_hello) co_return std::unexpected(std::move(server_hello.error()));
    const auto answer = wire::decode_frame(*server_hello);
    if (!answer) co_return std::unexpected(answer.error());
    // SERVER_HELLO must carry no control bytes; any other answer to HELLO ends the handshake with
    // one fixed text.
    if (answer->kind != wire::KIND_SERVER_HELLO || !answer->control.empty()) co_return wire::fail(link_text::server_hello_invalid);

    // The secret wipes itself on every path out of here.
    const auto secret = wire::EphemeralSecret::generate(random);
    // The identity frame is built from the exact HELLO bytes sent and SERVER_HELLO bytes received,
    // together with the fresh secret.
    auto identity = wire::build_identity_frame(secret, random, *hello, *server_hello, identity_json);
    if (!identity) co_return std::unexpected(std::move(identity.error()));
    if (!co_await write_whole(socket, identity->frame)) co_return wire::fail(link_text::identity_send_failed);
    co_return std::move(identity->cipher);
}

// After the handshake every frame is sealed; the server's counters start at 0 and must follow
// each other exactly.
class TcpCarrier final : public SessionCarrier {
public:
    TcpCarrier(tcp::socket& socket, wire::SessionCipher cipher) : socket_(socket), cipher_(std::move(cipher)) {}

    std::expected<wire::Bytes, std::string> encode(const wire::Packet& packet) override {
        return wire::encode_sealed_frame(cipher_.send, packet);
    }
    asio::awaitable<bool> write(wire::Bytes frame) override { co_return co_await write_whole(socket_, frame); }
    asio::awaitable<std::expected<wire::Packet, std::string>> receive() override {
        const auto frame = co_await wire::read_frame(socket_);
        // The read's own error text is dropped; after the handshake every read failure gives the
        // one interruption text.
        if (!frame) co_return wire::fail(link_text::tcp_receive_interrupted);
        co_return wire::open_sealed_frame(cipher_.receive, *frame, wire::ReplayMode::stream);
    }
    // On this carrier only a PONG refreshes the last-seen time.
    bool refreshes_last_seen(std::uint8_t kind) const override { return kind == wire::KIND_PONG; }

private:
    tcp::socket& socket_;
    wire::SessionCipher cipher_;
};

}  // namespace

asio::awaitable<std::string> run_tcp_link(LinkTask& task) {
    auto& services = task.services();
    auto connected = co_await connect_link(task);
    if (!connected) co_return std::move(connected.error());
    tcp::socket& socket = *connected;
    // Declared after the socket it refers to and before the carrier, so it runs after the session
    // is done with the socket, and also on every early return below.
    const OrderlyClose close_at_end(socket);

    task.push_status(link_text::tcp_handshaking);
    auto cipher = co_await base::within(services.timings.handshake, key_agreement(socket, services.random, task.identity_text()));
    // An empty result from within means the time ran out; an error inside it means the agreement
    // itself failed, and its text follows the prefix.
    if (!cipher) co_return std::string(link_text::handshake_timeout);
    if (!*cipher) co_return std::string(link_text::handshake_failed_prefix) + cipher->error();

    const auto reply_frame = co_await base::within(services.timings.identity, wire::read_frame(socket));
    if (!reply_frame) co_return std::string(link_text::tcp_identity_timeout);
    if (!*reply_frame) co_return std::string(link_text::identity_interrupted_prefix) + reply_frame->error();
    // The reply is opened with the receive half before the cipher moves into the carrier, so the
    // carrier's receives continue from the state this reply left.
    auto reply = wire::open_sealed_frame((*cipher)->receive, **reply_frame, wire::ReplayMode::stream);
    if (!reply) co_return std::move(reply.error());
    if (auto confirmed = task.confirm_identity(std::move(*reply)); !confirmed) co_return std::move(confirmed.error());

    TcpCarrier carrier(socket, std::move(**cipher));
    co_return co_await run_session(task, carrier);
}

}  // namespace vexa::network
