/*
 * Runs one link over WebSocket: connect, open the channel, send the identity as a plain frame, and
 * wait for the server's IDENTITY_REPLY. Then it runs the shared session loop over a carrier that
 * sends and reads plain frames as binary messages. next_binary is the one reading path for both
 * the reply and the session: it skips text messages and maps an end of stream or a receive error
 * to the caller's texts. Each step before the session is bounded by its own service timing.
 */
#include "network/websocket_link.hpp"

#include "network/connect_server.hpp"
#include "network/link_texts.hpp"
#include "network/session.hpp"
#include "network/websocket_channel.hpp"
#include "base/within.hpp"
#include "wire/error_text.hpp"
#include "wire/frame.hpp"

namespace vexa::network {

namespace asio = boost::asio;
using MessageKind = WebSocketChannel::Message::Kind;

namespace {

// The next binary message, passing over text messages; the end of the stream (or a close
// message) and a receive error end with the given texts.
asio::awaitable<std::expected<wire::Bytes, std::string>> next_binary(WebSocketChannel& channel, std::string_view closed,
                                                                     std::string_view failed) {
    for (;;) {
        auto message = co_await channel.receive();
        switch (message.kind) {
            case MessageKind::skipped:
                // A text message carries nothing for the link, so the loop reads again.
                continue;
            case MessageKind::closed:
                co_return wire::fail(closed);
            case MessageKind::failed:
                co_return wire::fail(failed);
            case MessageKind::binary:
                co_return std::move(message.payload);
        }
    }
}

asio::awaitable<std::expected<wire::Packet, std::string>> receive_identity_reply(WebSocketChannel& channel) {
    const auto message = co_await next_binary(channel, link_text::websocket_closed_before_identity,
                                              link_text::websocket_identity_interrupted);
    if (!message) co_return std::unexpected(message.error());
    auto packet = wire::decode_frame(*message);
    // Any decode error is replaced by one fixed text for an invalid reply.
    if (!packet) co_return wire::fail(link_text::websocket_identity_invalid);
    co_return std::move(*packet);
}

class WebSocketCarrier final : public SessionCarrier {
public:
    explicit WebSocketCarrier(WebSocketChannel& channel) : channel_(channel) {}

    // Frames go out unsealed here, each as one binary message.
    std::expected<wire::Bytes, std::string> encode(const wire::Packet& packet) override { return wire::encode_frame(packet); }
    asio::awaitable<bool> write(wire::Bytes frame) override { co_return co_await channel_.send(frame); }
    asio::awaitable<std::expected<wire::Packet, std::string>> receive() override {
        const auto message =
            co_await next_binary(channel_, link_text::websocket_closed, link_text::websocket_receive_interrupted);
        if (!message) co_return std::unexpected(message.error());
        co_return wire::decode_frame(*message);
    }
    bool refreshes_last_seen(std::uint8_t kind) const override {
        // During the session an IDENTITY_REPLY refreshes the last-seen time, just as a PONG does.
        return kind == wire::KIND_PONG || kind == wire::KIND_IDENTITY_REPLY;
    }

private:
    WebSocketChannel& channel_;
};

}  // namespace

asio::awaitable<std::string> run_websocket_link(LinkTask& task) {
    auto& services = task.services();
    auto connected = co_await connect_link(task);
    if (!connected) co_return std::move(connected.error());

    const WebSocketAddress address = websocket_address(task.settings());
    task.push_status(link_text::opening_websocket);
    auto opened = co_await base::within(services.timings.handshake, WebSocketChannel::open(std::move(*connected), address));
    if (!opened) co_return std::string(link_text::websocket_handshake_timeout);
    // An empty result means the handshake timing ran out; an error carries the OpeningFailure,
    // which opening_failure_text turns into the reason.
    if (!*opened) co_return opening_failure_text(opened->error());
    // The channel lives inside opened, which stays alive until this function returns, so the
    // carrier's reference holds through the session.
    WebSocketChannel& channel = **opened;

    const auto identity = wire::encode_frame(
        wire::make_packet(wire::KIND_IDENTITY, wire::ByteView{}, wire::bytes_of(task.identity_text())));
    if (!identity) co_return identity.error();
    const auto sent = co_await base::within(services.timings.send, channel.send(*identity));
    if (!sent) co_return std::string(link_text::websocket_identity_send_timeout);
    if (!*sent) co_return std::string(link_text::websocket_identity_send_failed);

    auto reply = co_await base::within(services.timings.identity, receive_identity_reply(channel));
    if (!reply) co_return std::string(link_text::websocket_identity_timeout);
    if (!*reply) co_return std::move(reply->error());
    // A reply of any other kind ends the link, even though it decoded.
    if ((*reply)->kind != wire::KIND_IDENTITY_REPLY) co_return std::string(link_text::websocket_no_identity_reply);
    if (auto confirmed = task.confirm_identity(std::move(**reply)); !confirmed) co_return std::move(confirmed.error());

    WebSocketCarrier carrier(channel);
    co_return co_await run_session(task, carrier);
}

}  // namespace vexa::network
