/*
 * Keeps closed peers' ciphers in an ordered map keyed by the pair of send and receive key ids.
 * keep replaces any earlier cipher with the same pair, take moves a cipher out and erases it so
 * each is handed back at most once, and holds_swapped looks up the reversed pair.
 */
#include "udp/kept_ciphers.hpp"

namespace vexa::udp {

void KeptCiphers::keep(wire::SessionCipher&& cipher) {
    auto key = std::make_pair(cipher.send.key_id(), cipher.receive.key_id());
    kept_.insert_or_assign(std::move(key), std::move(cipher));
}

std::optional<wire::SessionCipher> KeptCiphers::take(const wire::KeyId& send, const wire::KeyId& receive) {
    const auto found = kept_.find({send, receive});
    if (found == kept_.end()) return std::nullopt;
    wire::SessionCipher cipher = std::move(found->second);
    kept_.erase(found);
    return cipher;
}

bool KeptCiphers::holds_swapped(const wire::KeyId& send, const wire::KeyId& receive) const {
    return kept_.contains({receive, send});
}

}  // namespace vexa::udp
