/*
 * Updates a peer's round-trip figures in place from each answered probe's time and from its
 * resolved and answered counters.
 */
#include "udp/peer_stats.hpp"

#include <algorithm>
#include <cmath>

#include "udp/limits.hpp"

namespace vexa::udp {

void record_round_trip(Peer& peer, double rtt_ms) {
    // Jitter uses the previous latency, so it is computed first: jitter 10, latency 40 and rtt 50
    // give 0.8*10 + 0.2*10 = 10, and latency then becomes 50.
    peer.jitter = 0.8 * peer.jitter + 0.2 * std::abs(peer.latency - rtt_ms);
    peer.latency = rtt_ms;
}

double update_loss(Peer& peer) {
    // For example, 6 answered of 8 resolved gives a loss of 0.25.
    const double answered = static_cast<double>(peer.probes_answered) / static_cast<double>(peer.probes_resolved);
    peer.loss = std::clamp(1.0 - answered, 0.0, 1.0);
    return peer.loss;
}

void halve_probe_counts(Peer& peer) {
    if (peer.probes_resolved > STATS_HALVING_LIMIT) {
        peer.probes_resolved /= 2;
        peer.probes_answered /= 2;
    }
}

double milliseconds_of(Duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

}  // namespace vexa::udp
