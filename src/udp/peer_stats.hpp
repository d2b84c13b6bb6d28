#pragma once
// Round-trip figures of a peer: latency and smoothed jitter from each answered probe, loss from
// the counted probes that ended.
#include "udp/peer.hpp"

namespace vexa::udp {

// jitter = 0.8 jitter + 0.2 |latency - rtt| with the previous latency, then latency = rtt.
void record_round_trip(Peer& peer, double rtt_ms);

// 1 - answered / resolved, clamped to 0..1; stored in the peer. Only meaningful once some resolved.
double update_loss(Peer& peer);

// Above 100 resolved probes both counters are halved, so the figure follows recent conditions.
void halve_probe_counts(Peer& peer);

// Milliseconds of a duration as a 64-bit float.
double milliseconds_of(Duration duration);

}  // namespace vexa::udp
