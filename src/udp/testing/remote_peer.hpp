#pragma once
// The far side of a peer configuration, for tests that write the datagrams a peer would send and
// read the ones sent to it: the same key material in the other role.
#include <optional>

#include "udp/peer_config.hpp"
#include "wire/peer_keys.hpp"
#include "wire/sealed_frame.hpp"

namespace vexa::udp::testing {

class RemotePeer {
public:
    explicit RemotePeer(const Config& ours)
        : cipher_(wire::derive_peer_cipher(ours.master, ours.context, !ours.initiator).value()) {}

    wire::CipherDirection& send() { return cipher_.send; }

    wire::Bytes seal(const wire::Packet& packet) { return wire::encode_sealed_frame(cipher_.send, packet).value(); }
    std::optional<wire::Packet> open(wire::ByteView datagram) {
        auto packet = wire::open_sealed_frame(cipher_.receive, datagram, wire::ReplayMode::datagram);
        return packet ? std::optional(std::move(*packet)) : std::nullopt;
    }

private:
    wire::SessionCipher cipher_;
};

}  // namespace vexa::udp::testing
