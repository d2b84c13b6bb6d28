/*
 * Keeps the open peers by id and guards their key material. open validates the config and derives
 * the cipher. It refuses key ids that an open peer already uses, or that KeptPeerStates will not
 * resume. It then replaces the peer of the same id when its context differs, or adds a new one. A
 * replaced peer, and every peer in close_all, hands its cipher to kept_, so its counters carry
 * over when the same material is opened again.
 */
#include "udp/peer_table.hpp"

#include "udp/error_text.hpp"
#include "udp/limits.hpp"
#include "wire/error_text.hpp"
#include "wire/hex_id.hpp"
#include "wire/peer_keys.hpp"

namespace vexa::udp {

std::vector<SocketAddress> usable_candidates(const std::vector<Candidate>& candidates) {
    std::vector<SocketAddress> usable;
    for (const Candidate& candidate : candidates) {
        const auto ip = parse_dotted_quad(candidate.ip);
        // Candidates that parse_dotted_quad rejects, or that have port 0, are skipped without
        // error, so the result may be empty.
        if (!ip || candidate.port == 0) continue;
        const bool unspecified = ip->bytes[0] == 0 && ip->bytes[1] == 0 && ip->bytes[2] == 0 && ip->bytes[3] == 0;
        // A first byte of 224 to 239 is the IPv4 multicast range.
        const bool multicast = ip->bytes[0] >= 224 && ip->bytes[0] <= 239;
        if (unspecified || multicast) continue;
        usable.push_back(SocketAddress{.ip = *ip, .port = candidate.port});
    }
    return usable;
}

// Checks both directions of every open peer, so an id one peer sends with also blocks another peer
// from receiving with it.
bool PeerTable::key_id_in_use(const wire::KeyId& id) const {
    for (const auto& [_, peer] : peers_) {
        if (peer.cipher.send.key_id() == id || peer.cipher.receive.key_id() == id) return true;
    }
    return false;
}

std::expected<void, std::string> PeerTable::open(const Config& config, Instant now) {
    // The candidate count is checked on the raw list, before usable_candidates filters it.
    if (!wire::is_hex_id(config.peer_id) || config.candidates.size() > MAX_PEER_CANDIDATES) {
        return wire::fail(error_text::invalid_peer);
    }
    const auto present = peers_.find(config.peer_id);
    // The same id with the same context succeeds without doing anything: nothing is derived, and
    // the existing peer keeps its state even if the master or candidates differ.
    if (present != peers_.end() && present->second.context == config.context) return {};
    // MAX_PEERS limits only new ids; a peer with an existing id may be replaced at capacity.
    if (present == peers_.end() && peers_.size() >= MAX_PEERS) return wire::fail(error_text::too_many_peers);

    auto derived = wire::derive_peer_cipher(config.master, config.context, config.initiator);
    if (!derived) return std::unexpected(std::move(derived.error()));
    const wire::KeyId send = derived->send.key_id();
    const wire::KeyId receive = derived->receive.key_id();
    // Two open peers with a common key id could open each other's datagrams (or our own, reflected).
    if (key_id_in_use(send) || key_id_in_use(receive) || !kept_.resume(*derived)) {
        return wire::fail(error_text::duplicate_peer_key);
    }

    Peer peer{
        .cipher = std::move(*derived),
        .budget_start = now,
        .peer_id = config.peer_id,
        .context = config.context,
        .candidates = usable_candidates(config.candidates),
    };
    if (present != peers_.end()) {
        // The old peer's counters are kept only after the new cipher was resumed, so the new
        // material cannot take back the old peer's record in the same call.
        kept_.keep(present->second.cipher);
        present->second = std::move(peer);
    } else {
        peers_.emplace(config.peer_id, std::move(peer));
    }
    return {};
}

void PeerTable::close_all() {
    // Every cipher is kept before the table is emptied; beyond capacity, the oldest records are
    // forgotten and their ids retired.
    for (const auto& [_, peer] : peers_) kept_.keep(peer.cipher);
    peers_.clear();
}

Peer* PeerTable::find(std::string_view peer_id) {
    const auto found = peers_.find(peer_id);
    return found == peers_.end() ? nullptr : &found->second;
}

}  // namespace vexa::udp
