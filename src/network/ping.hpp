#pragma once
// The heartbeat frame the session writer sends at each tick.
#include <cstdint>

#include "platform/random.hpp"
#include "wire/packet.hpp"

namespace vexa::network {

// Kind 32, empty control, body {"pingId": a fresh 32-hex id, "sentAtMs": `wall_clock_ms`} (0 for a
// wall clock before 1970). The server answers with kind 33 and the same body.
wire::Packet make_ping_packet(base::RandomSource& random, std::int64_t wall_clock_ms);

}  // namespace vexa::network
