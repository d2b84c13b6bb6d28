/*
 * Runs the client's half of the TCP link handshake: it draws the share, hashes the transcript,
 * agrees a P-256 secret with the SERVER_HELLO key and seals the identity under the resulting
 * session cipher. build_identity_frame must encode the frame first, with a placeholder body,
 * because the transcript covers that frame's header and share and the keys depend on the
 * transcript. Sealing then fills the placeholder's tail in place.
 */
#include "wire/handshake.hpp"

#include <algorithm>

#include "wire/error_text.hpp"
#include "wire/frame.hpp"
#include "wire/key_schedule.hpp"
#include "wire/packet.hpp"

namespace vexa::wire {

namespace {

constexpr std::size_t SHARE_LENGTH_PREFIX = 2;
// 17 + 2 + 123 = 142 bytes (header, share length, share), covered by both the transcript and the
// seal's associated data.
constexpr std::size_t IDENTITY_PREFIX_LEN = HEADER_LEN + SHARE_LENGTH_PREFIX + HANDSHAKE_SHARE_LEN;

}  // namespace

HandshakeShare make_handshake_share(const EphemeralSecret& secret, base::RandomSource& random) {
    HandshakeShare share{};
    // Bytes 0..31 hold the client random and 32..122 the 91-byte public key.
    random.fill(std::span(share).first<HANDSHAKE_RANDOM_LEN>());
    const P256Spki spki = p256_public_spki(secret);
    std::copy(spki.begin(), spki.end(), share.begin() + HANDSHAKE_RANDOM_LEN);
    return share;
}

TranscriptHash transcript_hash(ByteView hello_frame, ByteView server_hello_frame, ByteView identity_prefix) {
    return sha256({hello_frame, server_hello_frame, identity_prefix});
}

std::expected<SessionCipher, std::string> derive_link_cipher(const EphemeralSecret& secret, ByteView server_hello_body,
                                                             const HandshakeShare& share,
                                                             const TranscriptHash& transcript) {
    // The size is checked before parsing: 33 is the 32-byte random plus at least one key byte.
    if (server_hello_body.size() < MIN_SERVER_HELLO_BODY || server_hello_body.size() > MAX_SERVER_HELLO_BODY) {
        return fail(error_text::invalid_server_key);
    }
    auto server_key = parse_p256_spki(server_hello_body.subspan(HANDSHAKE_RANDOM_LEN));
    if (!server_key) return std::unexpected(std::move(server_key.error()));

    SharedSecret shared{};
    // Wipes the shared X on every return, including failures, after derive_session_cipher has used
    // it.
    const WipeOnExit wipe(shared);
    if (auto agreed = p256_shared_x(secret, *server_key, shared); !agreed) {
        return std::unexpected(std::move(agreed.error()));
    }
    const Sha256Digest salt = sha256({server_hello_body.first(HANDSHAKE_RANDOM_LEN),
                                      ByteView(share).first(HANDSHAKE_RANDOM_LEN)});
    // The 16-byte label followed by the 32-byte transcript hash: 48 bytes of HKDF info.
    std::array<std::uint8_t, TCP_KEY_INFO.size() + SHA256_LEN> info{};
    std::copy(TCP_KEY_INFO.begin(), TCP_KEY_INFO.end(), info.begin());
    std::copy(transcript.begin(), transcript.end(), info.begin() + TCP_KEY_INFO.size());
    return derive_session_cipher(shared, salt, info, true);
}

std::expected<IdentityFrame, std::string> build_identity_frame(const EphemeralSecret& secret,
                                                               base::RandomSource& random, ByteView hello_frame,
                                                               ByteView server_hello_frame,
                                                               std::string_view identity_json) {
    const HandshakeShare share = make_handshake_share(secret, random);

    // Placeholder body: share length, share, room for the sealed identity. Encoding it applies the
    // frame limits to the final size.
    Packet placeholder;
    placeholder.kind = KIND_IDENTITY;
    // Example: identity "{}" gives 2 + 123 + 2 + 28 = 155 body bytes. Everything past the share
    // stays zero until the seal overwrites it.
    placeholder.body.resize(SHARE_LENGTH_PREFIX + HANDSHAKE_SHARE_LEN + identity_json.size() + SEAL_OVERHEAD);
    placeholder.body[0] = static_cast<std::uint8_t>(HANDSHAKE_SHARE_LEN >> 8);
    placeholder.body[1] = static_cast<std::uint8_t>(HANDSHAKE_SHARE_LEN);
    std::copy(share.begin(), share.end(), placeholder.body.begin() + SHARE_LENGTH_PREFIX);
    // The body limit applies here, before any key work. So an identity over 65383 bytes fails on
    // length even when SERVER_HELLO is bad.
    auto frame = encode_frame(placeholder);
    if (!frame) return std::unexpected(std::move(frame.error()));

    const ByteView prefix = ByteView(*frame).first(IDENTITY_PREFIX_LEN);
    const TranscriptHash transcript = transcript_hash(hello_frame, server_hello_frame, prefix);
    auto server_hello = decode_frame(server_hello_frame);
    if (!server_hello) return std::unexpected(std::move(server_hello.error()));
    auto cipher = derive_link_cipher(secret, server_hello->body, share, transcript);
    if (!cipher) return std::unexpected(std::move(cipher.error()));

    const std::array<ByteView, 1> plaintext{bytes_of(identity_json)};
    // The 142-byte prefix is authenticated as associated data. The seal writes key id, counter,
    // ciphertext and tag into the rest of the frame, which has room for exactly the identity plus
    // SEAL_OVERHEAD.
    if (auto sealed = cipher->send.seal(prefix, plaintext, std::span(*frame).subspan(IDENTITY_PREFIX_LEN)); !sealed) {
        return std::unexpected(std::move(sealed.error()));
    }
    return IdentityFrame{std::move(*frame), std::move(*cipher)};
}

}  // namespace vexa::wire
