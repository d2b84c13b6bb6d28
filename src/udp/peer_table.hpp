#pragma once
// The open peers by member id (at most 16), with the kept counters and replay state of closed ones.
// It has no lock of its own: the endpoint guards it with the table lock.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "udp/kept_peer_states.hpp"
#include "udp/peer.hpp"
#include "udp/peer_config.hpp"

namespace vexa::udp {

class PeerTable {
public:
    using Map = TextMap<Peer>;

    // Checks, in this order: peer id and candidate count ("Invalid peer"); the same id with the same
    // context succeeds and changes nothing; a new id while 16 are open ("Too many peers"); the
    // master key ("Invalid key", "Invalid UDP key"); key ids that another open peer uses, that were
    // used in the other role, or whose kept state was forgotten ("Duplicate peer key"). Then the
    // peer is inserted, or replaces the one with that id, which starts again not ready and without
    // a path. Key material of closed or replaced peers comes back with its counters and replay
    // state. A failure leaves the table as it was.
    std::expected<void, std::string> open(const Config& config, Instant now);

    // Drops every peer with its keys; their counters and replay state are kept.
    void close_all();

    Peer* find(std::string_view peer_id);
    std::size_t size() const { return peers_.size(); }
    bool empty() const { return peers_.empty(); }
    Map::iterator begin() { return peers_.begin(); }
    Map::iterator end() { return peers_.end(); }
    const KeptPeerStates& kept() const { return kept_; }

private:
    bool key_id_in_use(const wire::KeyId& id) const;

    Map peers_;
    KeptPeerStates kept_;
};

// The usable candidates in their order: strict dotted-quad IPv4, not 0.0.0.0, not multicast, port
// not 0. Duplicates stay.
std::vector<SocketAddress> usable_candidates(const std::vector<Candidate>& candidates);

}  // namespace vexa::udp
