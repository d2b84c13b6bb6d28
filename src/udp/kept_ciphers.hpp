#pragma once
// Cipher state of peers that were closed, kept for the life of the process.
//
// A peer's keys are a pure function of its master key, context and role, so opening the same
// configuration again derives the same keys. Starting their counters at 0 again would reuse nonces
// and forget which datagrams were already accepted; instead the closed peer's directions are kept
// here, keyed by their two key ids, and handed back when that key material returns.
#include <map>
#include <optional>
#include <utility>

#include "wire/session_cipher.hpp"

namespace vexa::udp {

class KeptCiphers {
public:
    void keep(wire::SessionCipher&& cipher);
    // The kept cipher with this send and receive key id, removed from the store.
    std::optional<wire::SessionCipher> take(const wire::KeyId& send, const wire::KeyId& receive);
    // True when this pair was kept in the other role (send and receive swapped): opening it would
    // send with a key this process has received with.
    bool holds_swapped(const wire::KeyId& send, const wire::KeyId& receive) const;
    std::size_t size() const { return kept_.size(); }

private:
    std::map<std::pair<wire::KeyId, wire::KeyId>, wire::SessionCipher> kept_;
};

}  // namespace vexa::udp
