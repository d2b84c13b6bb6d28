/*
 * Keeps only the send counter and replay window of closed peers, up to capacity_ entries. The
 * oldest kept pair is evicted into RetiredKeyIds, a bit set marking PROBES positions per pair: it
 * may report a pair that was never added, but never misses one that was. resume refuses a cipher
 * whose pair is retired in either order or kept swapped. Otherwise it restores any kept counters
 * and removes that entry, so each kept state is resumed once.
 */
#include "udp/kept_peer_states.hpp"

#include <algorithm>

namespace vexa::udp {

namespace {

// The two key ids as one number, mixed so that every bit of it depends on all of theirs.
std::uint64_t mixed(const wire::KeyId& send, const wire::KeyId& receive) {
    std::uint64_t x = 0;
    for (const auto byte : send) x = x << 8 | byte;
    for (const auto byte : receive) x = x << 8 | byte;
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace

void RetiredKeyIds::add(const wire::KeyId& send, const wire::KeyId& receive) {
    // The bit set is allocated on the first add; before that, contains always answers false.
    if (bits_.empty()) bits_.assign((std::size_t{1} << INDEX_BITS) / 64, 0);
    const std::uint64_t x = mixed(send, receive);
    for (unsigned i = 0; i < PROBES; ++i) {
        // Each probe uses the next INDEX_BITS-wide field of the mixed value as its bit position.
        const std::uint64_t index = x >> (i * INDEX_BITS) & ((std::uint64_t{1} << INDEX_BITS) - 1);
        bits_[index / 64] |= std::uint64_t{1} << (index % 64);
    }
}

bool RetiredKeyIds::contains(const wire::KeyId& send, const wire::KeyId& receive) const {
    if (bits_.empty()) return false;
    const std::uint64_t x = mixed(send, receive);
    for (unsigned i = 0; i < PROBES; ++i) {
        const std::uint64_t index = x >> (i * INDEX_BITS) & ((std::uint64_t{1} << INDEX_BITS) - 1);
        // Any clear bit proves the pair was never added.
        if ((bits_[index / 64] >> (index % 64) & 1) == 0) return false;
    }
    return true;
}

void KeptPeerStates::keep(const wire::SessionCipher& cipher) {
    Ids ids{cipher.send.key_id(), cipher.receive.key_id()};
    // Re-keeping a pair already stored never evicts another one.
    if (!kept_.contains(ids) && kept_.size() >= capacity_) forget_oldest();
    // order rises with every keep, so re-keeping a pair makes it the newest.
    kept_.insert_or_assign(std::move(ids), Kept{.send_counter = cipher.send.counter(),
                                                .receive_window = cipher.receive.replay_window(),
                                                .order = next_order_++});
}

void KeptPeerStates::forget_oldest() {
    const auto oldest = std::ranges::min_element(kept_, {}, [](const auto& entry) { return entry.second.order; });
    if (oldest == kept_.end()) return;
    // The pair is retired before it is erased, so a forgotten pair stays refused instead of
    // starting again from counter 0.
    retired_.add(oldest->first.first, oldest->first.second);
    kept_.erase(oldest);
}

bool KeptPeerStates::resume(wire::SessionCipher& cipher) {
    const wire::KeyId& send = cipher.send.key_id();
    const wire::KeyId& receive = cipher.receive.key_id();
    if (kept_.contains({receive, send})) return false;
    if (retired_.contains(send, receive) || retired_.contains(receive, send)) return false;
    const auto found = kept_.find({send, receive});
    // An unknown pair is allowed and keeps its fresh counters.
    if (found == kept_.end()) return true;
    cipher.send.advance_to(found->second.send_counter);
    cipher.receive.resume_replay_window(found->second.receive_window);
    kept_.erase(found);
    return true;
}

}  // namespace vexa::udp
