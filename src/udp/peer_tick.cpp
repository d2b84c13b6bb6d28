/*
 * Runs one keep-alive pass under the table lock, in a fixed order for each peer: expire probes,
 * decide readiness and report, halve the counts, probe, then drop old partial messages. Expiring
 * first lets timed-out probes count before loss is computed, and halving after update_loss makes
 * the event report loss from the unhalved counts.
 */
#include "udp/peer_tick.hpp"

#include "udp/chunk_reassembly.hpp"
#include "udp/limits.hpp"
#include "udp/peer_events.hpp"
#include "udp/peer_stats.hpp"
#include "udp/send_path.hpp"

namespace vexa::udp {

namespace {

// Removes probes at least PROBE_TIMEOUT old; only those marked counted add to probes_resolved, and
// probes_answered is left alone.
void expire_probes(Peer& peer, Instant now) {
    std::uint32_t counted = 0;
    std::erase_if(peer.probes, [&](const Probe& probe) {
        if (platform::age_of(probe.sent, now) < PROBE_TIMEOUT) return false;
        if (probe.counted) ++counted;
        return true;
    });
    peer.probes_resolved += counted;
}

void send_keep_alive(UdpEndpoint& endpoint, Peer& peer) {
    // A ready peer probes only its path, and sends nothing if it has no path; a peer that is not
    // ready probes every candidate, duplicates included.
    if (peer.ready) {
        if (peer.path) send_probe(endpoint, peer, *peer.path);
        return;
    }
    // send_probe never changes the candidate list, so iterating it directly is safe.
    for (const SocketAddress& candidate : peer.candidates) send_probe(endpoint, peer, candidate);
}

}  // namespace

std::vector<nlohmann::json> run_peer_tick(UdpEndpoint& endpoint, bool forced) {
    std::vector<nlohmann::json> events;
    auto table = endpoint.lock_table();
    const Instant now = endpoint.clock().now();
    for (auto& [_, peer] : *table) {
        expire_probes(peer, now);
        // There is no readiness without a pong, and the comparison is strict, so a pong exactly
        // READY_WINDOW old no longer counts.
        const bool ready = peer.last_pong && platform::age_of(*peer.last_pong, now) < READY_WINDOW;
        if (ready != peer.ready || forced) {
            peer.ready = ready;
            if (peer.probes_resolved > LOSS_MIN_RESOLVED) update_loss(peer);
            events.push_back(peer_event(peer));
        }
        halve_probe_counts(peer);
        send_keep_alive(endpoint, peer);
        expire_partials(peer.partials, now);
    }
    return events;
}

}  // namespace vexa::udp
