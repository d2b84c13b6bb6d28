/*
 * Collects the parts of a chunked frame per message id and, once every slot is filled, joins them
 * in part order and decodes the result as a frame. accept_chunk checks the control fields before
 * touching the map, then finds or opens the entry, refuses parts that contradict it, and erases
 * the entry when the message completes or grows too large. expire_partials removes entries by age.
 * Both compare against the same `started` time, so a message's timeout counts from its first part.
 */
#include "udp/chunk_reassembly.hpp"

#include <algorithm>

#include "udp/limits.hpp"
#include "udp/peer_payloads.hpp"
#include "wire/frame.hpp"
#include "wire/hex_id.hpp"

namespace vexa::udp {

std::optional<wire::Packet> accept_chunk(PartialMessages& partials, const wire::ControlMap& control,
                                         wire::Bytes body, Instant now) {
    const auto message = control.find("message");
    const auto part_text = control.find("part");
    const auto count_text = control.find("count");
    if (!message || !part_text || !count_text) return std::nullopt;
    const auto part = parse_decimal_u64(*part_text);
    const auto count = parse_decimal_u64(*count_text);
    if (!part || !count) return std::nullopt;
    // All of these checks run before the map is looked up, so a malformed part can never open an
    // entry.
    if (body.size() > CHUNK_SIZE || *part >= *count || *count < 1 || *count > MAX_CHUNKS || !wire::is_hex_id(*message)) {
        return std::nullopt;
    }

    auto entry = partials.find(*message);
    if (entry == partials.end()) {
        // Only new message ids are refused once the map is full; parts of messages already open
        // still get through.
        if (partials.size() >= MAX_PARTIAL_MESSAGES) return std::nullopt;
        // The first part seen fixes the slot count, and every later part must repeat that count.
        PartialMessage fresh{.parts = std::vector<std::optional<wire::Bytes>>(*count), .started = now};
        entry = partials.emplace(std::string(*message), std::move(fresh)).first;
    }
    PartialMessage& partial = entry->second;
    // The age check uses >, so a part arriving exactly PARTIAL_TIMEOUT after the first is still
    // taken, while expire_partials, using >=, would remove that message.
    if (partial.parts.size() != *count || partial.parts[*part] || platform::age_of(partial.started, now) > PARTIAL_TIMEOUT) {
        return std::nullopt;
    }
    partial.received += body.size();
    // Going over the limit discards the whole message, not just this part.
    if (partial.received > MAX_REASSEMBLED) {
        partials.erase(entry);
        return std::nullopt;
    }
    partial.parts[*part] = std::move(body);
    if (!std::all_of(partial.parts.begin(), partial.parts.end(), [](const auto& slot) { return slot.has_value(); })) {
        return std::nullopt;
    }

    wire::Bytes frame;
    frame.reserve(partial.received);
    for (const auto& slot : partial.parts) frame.insert(frame.end(), slot->begin(), slot->end());
    // The entry is erased before decoding, so a complete message that fails to decode or has
    // another kind is gone as well.
    partials.erase(entry);
    auto packet = wire::decode_frame(frame);
    if (!packet || packet->kind != wire::KIND_PEER) return std::nullopt;
    return std::move(*packet);
}

void expire_partials(PartialMessages& partials, Instant now) {
    std::erase_if(partials, [now](const auto& entry) { return platform::age_of(entry.second.started, now) >= PARTIAL_TIMEOUT; });
}

}  // namespace vexa::udp
