#pragma once
// Putting chunked frames back together, per peer: at most 8 messages open, each at most 32 parts
// of at most 900 bytes, taking parts for 2 s after its first one arrived.
#include <optional>
#include <string>

#include "udp/peer.hpp"
#include "wire/control.hpp"
#include "wire/packet.hpp"

namespace vexa::udp {

using PartialMessages = TextMap<PartialMessage>;

// Files one "transport:chunk" part, keeping its body as it is handed over. Answers the rebuilt
// kind-64 frame when this part completed its message; a part that breaks a rule is dropped and
// leaves the open messages as they were.
std::optional<wire::Packet> accept_chunk(PartialMessages& partials, const wire::ControlMap& control,
                                         wire::Bytes body, Instant now);

// Drops the messages whose first part is 2 s old or older.
void expire_partials(PartialMessages& partials, Instant now);

}  // namespace vexa::udp
