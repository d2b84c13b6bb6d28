#pragma once
// What the direct path remembers of peers' key material after the peers were closed.
//
// A peer's keys are a pure function of its master key, context and role, so opening the same
// configuration again derives the same keys. Starting their counters at 0 again would reuse nonces
// and accept datagrams again that were already accepted. So when a peer goes, its send counter and
// its receive replay window are kept here under its two key ids (never a key), and handed back when
// that key material returns.
//
// The store is bounded: past MAX_KEPT_PEER_STATES the record kept longest ago is forgotten, and its
// key ids are retired. Material with retired key ids is refused from then on, in either role, since
// its counters are no longer known.
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "wire/replay_window.hpp"
#include "wire/session_cipher.hpp"

namespace vexa::udp {

inline constexpr std::size_t MAX_KEPT_PEER_STATES = 1024;

// Key-id pairs that were forgotten, in a fixed-size filter: a pair once added is always found (no
// counter can repeat); a pair never added is found only by chance (about 1 in 100,000 after 10,000
// forgotten pairs), and then refused like a forgotten one.
class RetiredKeyIds {
public:
    void add(const wire::KeyId& send, const wire::KeyId& receive);
    bool contains(const wire::KeyId& send, const wire::KeyId& receive) const;
    bool empty() const { return bits_.empty(); }

private:
    static constexpr unsigned INDEX_BITS = 20;  // 2^20 bits: 128 KiB, made on the first retirement
    static constexpr unsigned PROBES = 3;
    std::vector<std::uint64_t> bits_;
};

class KeptPeerStates {
public:
    explicit KeptPeerStates(std::size_t capacity = MAX_KEPT_PEER_STATES) : capacity_(capacity) {}

    // Remembers the send counter and the receive replay window of a peer that goes.
    void keep(const wire::SessionCipher& cipher);

    // Prepares a freshly derived cipher: carries on a kept state of its key ids (and forgets the
    // record, the peer now holds it), or leaves it fresh when this material is new. False, changing
    // nothing, when the material cannot be used safely: it was kept in the other role (this side
    // would send with a key it received with), or its record was forgotten.
    bool resume(wire::SessionCipher& cipher);

    std::size_t size() const { return kept_.size(); }

private:
    struct Kept {
        std::uint64_t send_counter = 0;
        wire::ReplayWindow receive_window;
        std::uint64_t order = 0;  // when it was kept; the smallest is forgotten first
    };
    using Ids = std::pair<wire::KeyId, wire::KeyId>;  // send, receive

    void forget_oldest();

    std::size_t capacity_;
    std::uint64_t next_order_ = 0;
    std::map<Ids, Kept> kept_;
    RetiredKeyIds retired_;
};

}  // namespace vexa::udp
