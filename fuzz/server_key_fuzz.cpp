// The SERVER_HELLO key reader: a body it accepts must also give keys, and the reader alone must agree
// with the link's derivation about which keys are valid.
//
// max_len 257: one byte over the largest SERVER_HELLO body.
#include <cstdlib>

#include "wire/handshake.hpp"

static_assert(257 == vexa::wire::MAX_SERVER_HELLO_BODY + 1);

namespace {

using namespace vexa::wire;

const EphemeralSecret& fixed_secret() {
    static const EphemeralSecret secret = [] {
        std::array<std::uint8_t, 32> scalar{};
        scalar.fill(0x42);
        return std::move(EphemeralSecret::from_bytes(scalar).value());
    }();
    return secret;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView body(data, size);
    const HandshakeShare share{};
    const TranscriptHash transcript{};
    const auto cipher = derive_link_cipher(fixed_secret(), body, share, transcript);
    const bool size_ok = size >= MIN_SERVER_HELLO_BODY && size <= MAX_SERVER_HELLO_BODY;
    if (!size_ok) {
        if (cipher || cipher.error() != "Invalid server key") std::abort();
        return 0;
    }
    const auto point = parse_p256_spki(body.subspan(HANDSHAKE_RANDOM_LEN));
    if (point.has_value() != cipher.has_value()) std::abort();
    if (!cipher && cipher.error() != "Invalid P256 key") std::abort();
    return 0;
}
