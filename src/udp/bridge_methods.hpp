#pragma once
// The UDP side of the page methods "openPeer", "closePeers", "sendPeer" and "udpRegister", and of the
// resume watcher, "disconnect" and the exit clean-up. The shell's dispatcher calls these with the
// call's argument list; answers are JSON values or error texts.
//
// Lock order: the slot's lock, then the peer table's. Nothing here takes another lock of the shell.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "udp/udp_endpoint.hpp"

namespace vexa::udp {

// The "udp" field of the application state: the endpoint, or none when the UDP set-up failed.
class UdpSlot {
public:
    void store(std::shared_ptr<UdpEndpoint> endpoint);
    // A counted reference, taken under the slot lock and handed out after releasing it.
    std::shared_ptr<UdpEndpoint> get() const;
    // Runs `work` with the endpoint (null when there is none) while the slot lock is held.
    template <typename Work>
    auto with_endpoint(Work&& work) const {
        std::lock_guard lock(mutex_);
        return work(endpoint_.get());
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<UdpEndpoint> endpoint_;
};

using MethodAnswer = std::expected<nlohmann::json, std::string>;

// "openPeer": "参数无效", "Peer过大" (8193 bytes or more), "参数格式无效", then open_peer's texts.
// No endpoint: true, the configuration dropped.
MethodAnswer call_open_peer(const UdpSlot& slot, const nlohmann::json& args);

// "closePeers" (and the UDP part of "disconnect"): true, with or without an endpoint.
MethodAnswer call_close_peers(const UdpSlot& slot);

// "sendPeer": "参数无效" for argument 0 then 1; then the frame text's checks (wire::read_frame_text:
// false when over the limit); false without an endpoint; else send_peer's answer.
MethodAnswer call_send_peer(const UdpSlot& slot, const nlohmann::json& args);

// "udpRegister", in two halves so that the second can run on the shell's blocking pool.
struct UdpRegisterArgs {
    std::string client_id;
    std::string ticket;
    std::uint16_t port = 0;
};
// "参数无效" for argument 0 then 1; "UDP端口无效" unless argument 2 is an integer 1 to 65535.
std::expected<UdpRegisterArgs, std::string> read_udp_register_args(const nlohmann::json& args);
// register_udp with the host the shell copied from its settings; true at once without an endpoint.
// A task that ends abnormally is answered with error_text::registration_failed by the shell.
MethodAnswer call_udp_register(const UdpRegisterArgs& args, std::string_view host,
                               const std::shared_ptr<UdpEndpoint>& endpoint);

// The resume watcher after a pause of more than 6 s: every peer closed under the slot lock (the
// shell then pushes network_changed_event()).
void close_peers_in(const UdpSlot& slot);

// The exit clean-up: the endpoint marked closed (its thread ends) and every peer closed.
void shutdown_udp(const UdpSlot& slot);

}  // namespace vexa::udp
