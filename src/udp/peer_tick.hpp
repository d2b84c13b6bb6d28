#pragma once
// The keep-alive pass over every peer, run by the UDP thread every 600 ms: gives up probes 1.5 s
// old, decides readiness (a pong on the path within 4 s), reports changes (every peer when
// `forced`), halves the loss counters above 100, probes the path or the candidates, and drops
// chunked messages 2 s old.
#include <vector>

#include <nlohmann/json.hpp>

#include "udp/udp_endpoint.hpp"

namespace vexa::udp {

// Holds the table lock for the whole pass, probe sends included. Answers the "peer" events in table
// order, for the caller to push once the lock is released.
std::vector<nlohmann::json> run_peer_tick(UdpEndpoint& endpoint, bool forced);

}  // namespace vexa::udp
