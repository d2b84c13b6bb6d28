/*
 * Tests peer key derivation: the order of its input checks, that opposite initiator flags give
 * directions that open each other's frames, and that its inputs to the key schedule match a direct
 * call.
 */
#include "wire/peer_keys.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "wire/key_schedule.hpp"
#include "wire/sealed_frame.hpp"
#include "wire/sha256.hpp"

namespace vexa::wire {
namespace {

const std::string CONTEXT = "00112233445566778899aabbccddeeff";

// Base64 of `length` bytes counting up from 0x30. The default 32 bytes give 44 characters: ten
// full groups for 30 bytes plus one group with a single padding character for the last 2.
std::string master_text(std::size_t length = 32) {
    Bytes master(length);
    for (std::size_t i = 0; i < length; ++i) master[i] = static_cast<std::uint8_t>(0x30 + i);
    return base::encode_base64(master);
}

TEST(PeerKeys, ChecksInOrder) {
    const std::string master = master_text();
    ASSERT_EQ(master.size(), 44u);
    struct Case {
        const char* name;
        std::string master;
        std::string context;
        const char* error;
    };
    // Each case breaks one input. "not base64, bad context" breaks both and expects the key error,
    // which proves the master is checked before the context. The padding and space cases keep
    // otherwise valid text, so decoding alone must refuse them.
    const Case cases[] = {
        {"padding left out", master.substr(0, 43), CONTEXT, "Invalid key"},
        {"not base64, bad context", "!!!!", "X", "Invalid key"},
        {"white space", " " + master.substr(1), CONTEXT, "Invalid key"},
        {"16 bytes", master_text(16), CONTEXT, "Invalid UDP key"},
        {"33 bytes", master_text(33), CONTEXT, "Invalid UDP key"},
        {"upper-case context", master, "00112233445566778899AABBCCDDEEFF", "Invalid UDP key"},
        {"short context", master, CONTEXT.substr(1), "Invalid UDP key"},
    };
    for (const auto& c : cases) {
        const auto cipher = derive_peer_cipher(c.master, c.context, true);
        ASSERT_FALSE(cipher) << c.name;
        EXPECT_EQ(cipher.error(), c.error) << c.name;
    }
}

TEST(PeerKeys, OppositeFlagsTalkToEachOther) {
    auto a = derive_peer_cipher(master_text(), CONTEXT, true);
    auto b = derive_peer_cipher(master_text(), CONTEXT, false);
    ASSERT_TRUE(a && b);
    // The initiator's send must be the responder's receive and the other way round; comparing key
    // ids proves this without sealing anything.
    EXPECT_EQ(a->send.key_id(), b->receive.key_id());
    EXPECT_EQ(a->receive.key_id(), b->send.key_id());
    const Packet ping = make_packet(KIND_PEER, "transport:ping\n", Bytes(8, 1));
    EXPECT_EQ(open_sealed_frame(b->receive, encode_sealed_frame(a->send, ping).value(), ReplayMode::datagram).value(), ping);
    EXPECT_EQ(open_sealed_frame(a->receive, encode_sealed_frame(b->send, ping).value(), ReplayMode::datagram).value(), ping);

    // Same flags on both sides cannot understand each other.
    auto c = derive_peer_cipher(master_text(), CONTEXT, true);
    // A second initiator shares a's receive key, not a's send key, so its key id check refuses a's
    // frame.
    EXPECT_EQ(open_sealed_frame(c->receive, encode_sealed_frame(a->send, ping).value(), ReplayMode::datagram).error(),
              "Cipher mismatch");
}

TEST(PeerKeys, ScheduleInputs) {
    // ikm = the decoded master, salt = SHA-256 of the context's characters, info = "vexa-room/udp/v3".
    const Bytes master = base::decode_base64(master_text()).value();
    const Sha256Digest salt = sha256({bytes_of(CONTEXT)});
    // Built straight from the documented inputs, so any change in how the master, salt or info is
    // used shows up as different key ids.
    const SessionCipher expected = derive_session_cipher(std::span<const std::uint8_t, 32>(master.data(), 32), salt,
                                                         bytes_of("vexa-room/udp/v3"), true);
    const auto derived = derive_peer_cipher(master_text(), CONTEXT, true);
    ASSERT_TRUE(derived);
    EXPECT_EQ(derived->send.key_id(), expected.send.key_id());
    EXPECT_EQ(derived->receive.key_id(), expected.receive.key_id());
    // Only the context differs here, which shows the salt really depends on it.
    const auto other_context = derive_peer_cipher(master_text(), "ffeeddccbbaa99887766554433221100", true);
    EXPECT_NE(other_context->send.key_id(), derived->send.key_id());
}

}  // namespace
}  // namespace vexa::wire
