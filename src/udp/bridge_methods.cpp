/*
 * Turns the page's UDP calls into work on the endpoint kept in a UdpSlot. Each call reads and
 * checks its JSON arguments first and only then reaches the endpoint through with_endpoint, under
 * the slot lock. A missing endpoint therefore gets a fixed answer rather than an error. The
 * registration half instead works on an endpoint reference handed to it, with no slot lock held.
 */
#include "udp/bridge_methods.hpp"

#include "udp/error_text.hpp"
#include "udp/peer_config.hpp"
#include "udp/registration.hpp"
#include "udp/send_path.hpp"
#include "base/bridge_args.hpp"
#include "base/strict_json.hpp"
#include "wire/error_text.hpp"
#include "wire/frame_text.hpp"

namespace vexa::udp {

void UdpSlot::store(std::shared_ptr<UdpEndpoint> endpoint) {
    std::lock_guard lock(mutex_);
    endpoint_ = std::move(endpoint);
}

// A copy of the shared pointer keeps the endpoint alive for the caller even if store replaces it
// afterwards.
std::shared_ptr<UdpEndpoint> UdpSlot::get() const {
    std::lock_guard lock(mutex_);
    return endpoint_;
}

MethodAnswer call_open_peer(const UdpSlot& slot, const nlohmann::json& args) {
    auto config = read_peer_config(args);
    // Configuration errors come out the same with or without an endpoint, because parsing happens
    // before the slot is asked.
    if (!config) return std::unexpected(std::move(config.error()));
    return slot.with_endpoint([&](UdpEndpoint* endpoint) -> MethodAnswer {
        // Without an endpoint the parsed configuration is dropped and the call still answers true.
        if (endpoint == nullptr) return true;
        if (auto opened = open_peer(*endpoint, *config); !opened) return std::unexpected(std::move(opened.error()));
        return true;
    });
}

MethodAnswer call_close_peers(const UdpSlot& slot) {
    close_peers_in(slot);
    return true;
}

MethodAnswer call_send_peer(const UdpSlot& slot, const nlohmann::json& args) {
    const auto peer_id = base::arg_string(args, 0);
    if (!peer_id) return std::unexpected(peer_id.error());
    const auto frame_text = base::arg_string(args, 1);
    if (!frame_text) return std::unexpected(frame_text.error());
    const auto packet = wire::read_frame_text(*frame_text);
    if (!packet) return std::unexpected(packet.error());
    // When read_frame_text gives an empty packet, the answer is false before the slot is touched.
    if (!*packet) return false;
    return slot.with_endpoint([&](UdpEndpoint* endpoint) -> MethodAnswer {
        // send_peer's own result becomes the answer; a missing endpoint answers false.
        return endpoint != nullptr && send_peer(*endpoint, *peer_id, **packet);
    });
}

std::expected<UdpRegisterArgs, std::string> read_udp_register_args(const nlohmann::json& args) {
    const auto client_id = base::arg_string(args, 0);
    if (!client_id) return std::unexpected(client_id.error());
    const auto ticket = base::arg_string(args, 1);
    if (!ticket) return std::unexpected(ticket.error());
    // A missing third argument and any value outside 1 to 65535 both give the port error. For
    // example 65536, 70.5 and "7000" fail, while 65535 passes.
    const auto port = args.size() > 2 ? base::json_integer(args[2], 1, 65535) : std::nullopt;
    if (!port) return wire::fail(error_text::udp_port_invalid);
    return UdpRegisterArgs{.client_id = std::string(*client_id), .ticket = std::string(*ticket), .port = static_cast<std::uint16_t>(*port)};
}

MethodAnswer call_udp_register(const UdpRegisterArgs& args, std::string_view host,
                               const std::shared_ptr<UdpEndpoint>& endpoint) {
    // The endpoint here is a reference the caller already took, and a null one answers true.
    if (!endpoint) return true;
    if (auto registered = register_udp(args.client_id, args.ticket, host, args.port, *endpoint); !registered) {
        return std::unexpected(std::move(registered.error()));
    }
    return true;
}

void close_peers_in(const UdpSlot& slot) {
    // Holding the slot lock while closing keeps store from swapping the endpoint mid-way.
    slot.with_endpoint([](UdpEndpoint* endpoint) {
        if (endpoint != nullptr) close_peers(*endpoint);
    });
}

void shutdown_udp(const UdpSlot& slot) {
    // Runs under the slot lock like close_peers_in, so an empty slot simply does nothing.
    slot.with_endpoint([](UdpEndpoint* endpoint) {
        if (endpoint != nullptr) endpoint->close();
    });
}

}  // namespace vexa::udp
