/*
 * Checks the handshake against a recorded vector and against frames built here: the share, each
 * step of the key schedule, the whole identity frame and the cipher it leaves, and peer-key
 * derivation. It also covers the identity frame's layout, the server-answer checks and their
 * order, and that compressed and uncompressed forms of one server key give the same keys.
 */
#include "platform/random.hpp"
#include "wire/handshake.hpp"

#include <gtest/gtest.h>

#include "wire/frame.hpp"
#include "wire/key_schedule.hpp"
#include "wire/peer_keys.hpp"
#include "wire/sealed_frame.hpp"
#include "wire/test_helpers.hpp"

namespace vexa::wire {
namespace {

using testing::from_hex;

std::array<std::uint8_t, 32> array32(const std::string& hex) {
    // Copies the decoded bytes from the start; hex shorter than 32 bytes leaves the tail zero.
    const Bytes bytes = from_hex(hex);
    std::array<std::uint8_t, 32> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

Packet packet_of(const nlohmann::json& j) {
    // The body is taken as the text's own bytes, not as hex.
    return make_packet(j["kind"].get<std::uint8_t>(), j["control"].get<std::string>(), bytes_of(j["body"].get<std::string>()));
}

Bytes key_id_bytes(const KeyId& id) { return Bytes(id.begin(), id.end()); }

// Produced by tests/tools/handshake-vector.mjs, an implementation on node's crypto; the C++ schedule
// must reproduce it byte for byte.
class HandshakeVector : public ::testing::Test {
protected:
    // The vector is read once for the whole suite and shared by its tests.
    static void SetUpTestSuite() { vector_ = testing::read_json(std::string(VEXA_SOURCE_DIR) + "/src/wire/testdata/handshake_vector.json"); }
    static nlohmann::json vector_;
};
nlohmann::json HandshakeVector::vector_;

TEST_F(HandshakeVector, HelloAndShare) {
    const auto& v = vector_;
    // The HELLO must be byte-exact because it goes into the transcript hash.
    EXPECT_EQ(encode_frame(make_packet(KIND_HELLO, ByteView{}, ByteView{})).value(), from_hex(v["hello"].get<std::string>()));
    const auto secret = EphemeralSecret::from_bytes(array32(v["clientScalar"]));
    ASSERT_TRUE(secret);
    base::ScriptedRandom random;
    // The scripted source answers with the vector's client random, so the share is fixed.
    random.push(from_hex(v["clientRandom"].get<std::string>()));
    const HandshakeShare share = make_handshake_share(*secret, random);
    EXPECT_EQ(Bytes(share.begin(), share.end()), from_hex(v["share"].get<std::string>()));
}

TEST_F(HandshakeVector, ClientScheduleForEveryServerKeyForm) {
    const auto& v = vector_;
    // Three cases, one per server key form, all with the same client scalar and random.
    ASSERT_EQ(v["cases"].size(), 3u);
    for (const auto& c : v["cases"]) {
        SCOPED_TRACE(c["form"].get<std::string>());
        const Bytes hello = from_hex(v["hello"].get<std::string>());
        const Bytes server_hello = from_hex(c["serverHello"].get<std::string>());
        const auto secret = EphemeralSecret::from_bytes(array32(v["clientScalar"]));
        ASSERT_TRUE(secret);

        // The pieces one by one.
        const Bytes body = decode_frame(server_hello).value().body;
        // Offset 32 skips the server random.
        const auto server_key = parse_p256_spki(ByteView(body).subspan(32));
        ASSERT_TRUE(server_key);
        SharedSecret shared{};
        ASSERT_TRUE(p256_shared_x(*secret, *server_key, shared));
        EXPECT_EQ(Bytes(shared.begin(), shared.end()), from_hex(c["sharedSecret"].get<std::string>()));
        const Bytes info = testing::concat({bytes_of("vexa-room/tcp/v3"), from_hex(c["transcriptHash"].get<std::string>())});
        // The whole HKDF output is compared before any key is cut from it.
        Bytes okm(KEY_SCHEDULE_LEN);
        ASSERT_TRUE(hkdf_sha256(shared, from_hex(c["salt"].get<std::string>()), info, okm));
        EXPECT_EQ(okm, from_hex(c["okm"].get<std::string>()));

        // The whole client side.
        base::ScriptedRandom random;
        random.push(from_hex(v["clientRandom"].get<std::string>()));
        auto built = build_identity_frame(*secret, random, hello, server_hello, v["identityJson"].get<std::string>());
        ASSERT_TRUE(built) << built.error();
        const Bytes expected_frame = from_hex(c["identityFrame"].get<std::string>());
        EXPECT_EQ(built->frame, expected_frame);
        // 142 = 17 + 2 + 123, the identity prefix. Hashing the expected frame's prefix checks the
        // transcript apart from build_identity_frame.
        const TranscriptHash transcript = transcript_hash(hello, server_hello, ByteView(expected_frame).first(142));
        EXPECT_EQ(Bytes(transcript.begin(), transcript.end()), from_hex(c["transcriptHash"].get<std::string>()));
        EXPECT_EQ(key_id_bytes(built->cipher.send.key_id()), from_hex(c["clientSendKeyId"].get<std::string>()));
        EXPECT_EQ(key_id_bytes(built->cipher.receive.key_id()), from_hex(c["clientReceiveKeyId"].get<std::string>()));
        // Counter 0 sealed the identity, so the next frame uses 1.
        EXPECT_EQ(built->cipher.send.counter(), 1u);

        // The server's reply (its counter 0) and our first session frame (our counter 1).
        const auto reply = open_sealed_frame(built->cipher.receive, from_hex(c["serverReply"].get<std::string>()), ReplayMode::stream);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(*reply, packet_of(v["reply"]));
        EXPECT_EQ(encode_sealed_frame(built->cipher.send, packet_of(v["first"])).value(),
                  from_hex(c["clientFirstFrame"].get<std::string>()));
    }
}

TEST_F(HandshakeVector, PeerKeys) {
    const auto& p = vector_["peer"];
    // Both sides derive from the same master and context, and only the role flag differs. The
    // initiator then opens the responder's datagram, so its receive direction matches the
    // responder's send direction.
    auto initiator = derive_peer_cipher(p["master"].get<std::string>(), p["context"].get<std::string>(), true);
    auto responder = derive_peer_cipher(p["master"].get<std::string>(), p["context"].get<std::string>(), false);
    ASSERT_TRUE(initiator && responder);
    EXPECT_EQ(key_id_bytes(initiator->send.key_id()), from_hex(p["initiatorSendKeyId"].get<std::string>()));
    EXPECT_EQ(key_id_bytes(initiator->receive.key_id()), from_hex(p["initiatorReceiveKeyId"].get<std::string>()));
    EXPECT_EQ(encode_sealed_frame(initiator->send, packet_of(p["ping"])).value(), from_hex(p["initiatorDatagram"].get<std::string>()));
    EXPECT_EQ(encode_sealed_frame(responder->send, packet_of(p["pong"])).value(), from_hex(p["responderDatagram"].get<std::string>()));
    EXPECT_EQ(open_sealed_frame(initiator->receive, from_hex(p["responderDatagram"].get<std::string>()), ReplayMode::datagram).value(),
              packet_of(p["pong"]));
}

// A server answer made here: random || SubjectPublicKeyInfo of `server_scalar` x G.
Bytes server_hello_body(std::uint8_t server_scalar) {
    // The scalar is big-endian with only its last byte set, so the secret is the small value
    // server_scalar. The 32 filler bytes sit where the server random goes.
    std::array<std::uint8_t, 32> scalar{};
    scalar[31] = server_scalar;
    const P256Spki spki = p256_public_spki(*EphemeralSecret::from_bytes(scalar));
    return testing::concat({Bytes(32, 0x5E), spki});
}

Bytes frame_of(std::uint8_t kind, ByteView body) { return encode_frame(make_packet(kind, ByteView{}, body)).value(); }

TEST(Handshake, IdentityFrameLayout) {
    const auto secret = EphemeralSecret::generate(platform::system_random());
    const Bytes hello = frame_of(KIND_HELLO, {});
    const Bytes server_hello = frame_of(KIND_SERVER_HELLO, server_hello_body(9));
    auto built = build_identity_frame(secret, platform::system_random(), hello, server_hello, "{}");
    ASSERT_TRUE(built) << built.error();
    const Bytes& f = built->frame;
    ASSERT_EQ(f.size(), 172u);  // 17 + 2 + 123 + 2 + 28
    // Total 0xAC is 172 and body 0x9B is 155. The frame is kind 3 with flag 0: its header is plain
    // even though its body holds a sealed part.
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 17), from_hex("FCFC 000000AC 00000000 0000009B 03 03 00"));
    EXPECT_EQ(Bytes(f.begin() + 17, f.begin() + 19), from_hex("007B"));
    // Bytes 51..77 follow the 32-byte client random and hold the fixed start of the client's
    // public key encoding.
    EXPECT_EQ(Bytes(f.begin() + 19 + 32, f.begin() + 19 + 59), Bytes(P256_SPKI_PREFIX.begin(), P256_SPKI_PREFIX.end()));
    // The sealed identity's nonce: the send key id and counter 0.
    EXPECT_EQ(Bytes(f.begin() + 142, f.begin() + 146), key_id_bytes(built->cipher.send.key_id()));
    EXPECT_EQ(Bytes(f.begin() + 146, f.begin() + 154), Bytes(8, 0));
    EXPECT_EQ(decode_frame(f).value().kind, KIND_IDENTITY);
}

TEST(Handshake, ServerAnswerChecks) {
    const auto secret = EphemeralSecret::generate(platform::system_random());
    const Bytes hello = frame_of(KIND_HELLO, {});
    const Bytes good = server_hello_body(9);
    Bytes p384_curve = good;
    p384_curve[32 + 22] = 0x22;  // the last byte of the curve OID
    struct Case {
        const char* name;
        Bytes body;
        const char* error;
    };
    // 32 bytes is below the minimum and 257 above the maximum. The other cases pass the size check
    // and fail in parse_p256_spki, including a valid key followed by one extra byte.
    const Case cases[] = {
        {"32 bytes", Bytes(32, 1), "Invalid server key"},
        {"257 bytes", Bytes(257, 1), "Invalid server key"},
        {"random and one byte", Bytes(33, 1), "Invalid P256 key"},
        {"extra byte after the key", testing::concat({good, Bytes{0}}), "Invalid P256 key"},
        {"another curve", p384_curve, "Invalid P256 key"},
        {"point at infinity", testing::concat({Bytes(32, 1), from_hex("3019301306072A8648CE3D020106082A8648CE3D030107030200 00")}),
         "Invalid P256 key"},
    };
    for (const auto& c : cases) {
        // Every case gets as far as derive_link_cipher, since the identity "{}" always fits a
        // frame.
        const auto built = build_identity_frame(secret, platform::system_random(), hello, frame_of(KIND_SERVER_HELLO, c.body), "{}");
        ASSERT_FALSE(built) << c.name;
        EXPECT_EQ(built.error(), c.error) << c.name;
    }
}

TEST(Handshake, OversizedIdentityFailsBeforeTheKey) {
    const auto secret = EphemeralSecret::generate(platform::system_random());
    const Bytes hello = frame_of(KIND_HELLO, {});
    const std::string largest(65383, 'x');  // 2 + 123 + 65383 + 28 = 65536
    const auto fits = build_identity_frame(secret, platform::system_random(), hello,
                                           frame_of(KIND_SERVER_HELLO, server_hello_body(9)), largest);
    ASSERT_TRUE(fits);
    // 69649 - 4096 = 65553 = 17 + 65536, a frame with no control bytes.
    EXPECT_EQ(fits->frame.size(), MAX_PLAIN_FRAME_LEN - MAX_CONTROL_LEN);
    const auto too_big = build_identity_frame(secret, platform::system_random(), hello,
                                              frame_of(KIND_SERVER_HELLO, Bytes(32, 1)), largest + "x");
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error(), "Invalid frame length");
}

TEST(Handshake, CompressedServerKeyGivesTheSameKeys) {
    const auto secret = EphemeralSecret::generate(platform::system_random());
    const HandshakeShare share = make_handshake_share(secret, platform::system_random());
    // After the 32 random bytes, the key takes 27 bytes up to X, then X (32) and Y (32).
    const Bytes uncompressed = server_hello_body(9);
    // The same point compressed: 02 or 03 by the parity of Y, then X.
    const Bytes x(uncompressed.begin() + 32 + 27, uncompressed.begin() + 32 + 59);
    // Y's last byte is the body's last byte: an even Y gives 02 and an odd Y gives 03.
    const std::uint8_t prefix = static_cast<std::uint8_t>(2 + (uncompressed.back() & 1));
    const Bytes compressed = testing::concat(
        {Bytes(32, 0x5E), from_hex("3039301306072A8648CE3D020106082A8648CE3D030107032200"), Bytes{prefix}, x});
    // With a fixed transcript, only the server key's form differs between a and b.
    TranscriptHash transcript{};
    transcript.fill(0x77);
    auto a = derive_link_cipher(secret, uncompressed, share, transcript);
    auto b = derive_link_cipher(secret, compressed, share, transcript);
    ASSERT_TRUE(a && b);
    // The keys match because the agreed X, the salt and the info are all the same.
    EXPECT_EQ(a->send.key_id(), b->send.key_id());
    EXPECT_EQ(a->receive.key_id(), b->receive.key_id());

    // Another transcript (the server hashed other bytes than we received) gives other keys.
    transcript[0] ^= 1;
    // One flipped bit in the transcript changes the HKDF info and so the send key id.
    EXPECT_NE(derive_link_cipher(secret, uncompressed, share, transcript)->send.key_id(), a->send.key_id());
}

}  // namespace
}  // namespace vexa::wire
