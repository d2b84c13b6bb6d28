/*
 * Tests the HKDF wrapper against Wycheproof vectors, then checks that the session key schedule
 * splits its 72 bytes by role and depends on every input. The split test rebuilds each direction
 * by hand from raw HKDF output and compares sealed frames, so hkdf_sha256 and
 * derive_session_cipher must give the same output for the same inputs.
 */
#include "wire/key_schedule.hpp"

#include <gtest/gtest.h>

#include "wire/sealed_frame.hpp"
#include "wire/test_helpers.hpp"

namespace vexa::wire {
namespace {

using testing::from_hex;

TEST(KeySchedule, WycheproofHkdfSha256) {
    VEXA_REQUIRE_WYCHEPROOF();
    const auto vectors = testing::wycheproof("hkdf_sha256_test.json");
    int checked = 0;
    for (const auto& group : vectors["testGroups"]) {
        for (const auto& test : group["tests"]) {
            const auto id = test["tcId"].get<int>();
            // Prefilling with 0xAA lets the invalid branch show that a failed derive wipes the
            // buffer to zeros rather than leaving it untouched.
            Bytes okm(test["size"].get<std::size_t>(), 0xAA);
            const bool derived = hkdf_sha256(from_hex(test["ikm"].get<std::string>()),
                                             from_hex(test["salt"].get<std::string>()),
                                             from_hex(test["info"].get<std::string>()), okm);
            if (test["result"] == "valid") {
                ASSERT_TRUE(derived) << id;
                EXPECT_EQ(okm, from_hex(test["okm"].get<std::string>())) << id;
            } else {
                EXPECT_FALSE(derived) << id;
                EXPECT_EQ(okm, Bytes(okm.size(), 0)) << id;
            }
            ++checked;
        }
    }
    // Pins the number of vectors read, so a truncated or swapped test file is noticed.
    EXPECT_EQ(checked, 86);
}

// Fixed, distinct inputs: ikm bytes run 0, 1 … 31, and salt bytes are 0xF0 ^ i, so they run 0xF0 …
// 0xFF and then 0xE0 … 0xEF.
struct Material {
    std::array<std::uint8_t, 32> ikm{};
    std::array<std::uint8_t, 32> salt{};
    std::string info = "info";
    Material() {
        for (std::size_t i = 0; i < 32; ++i) {
            ikm[i] = static_cast<std::uint8_t>(i);
            salt[i] = static_cast<std::uint8_t>(0xF0 ^ i);
        }
    }
};

// The 72 bytes split into first key, second key, first key id, second key id, and the initiator
// sends with the first pair.
TEST(KeySchedule, SplitByRole) {
    const Material m;
    Bytes okm(KEY_SCHEDULE_LEN);
    ASSERT_TRUE(hkdf_sha256(m.ikm, m.salt, bytes_of(m.info), okm));
    SessionCipher initiator = derive_session_cipher(m.ikm, m.salt, bytes_of(m.info), true);
    SessionCipher responder = derive_session_cipher(m.ikm, m.salt, bytes_of(m.info), false);

    EXPECT_EQ(Bytes(initiator.send.key_id().begin(), initiator.send.key_id().end()), Bytes(okm.begin() + 64, okm.begin() + 68));
    EXPECT_EQ(Bytes(initiator.receive.key_id().begin(), initiator.receive.key_id().end()), Bytes(okm.begin() + 68, okm.end()));
    EXPECT_EQ(responder.send.key_id(), initiator.receive.key_id());
    EXPECT_EQ(responder.receive.key_id(), initiator.send.key_id());

    // The first key seals what the initiator sends: compare with AES-GCM under bytes 0-31 directly.
    const Packet packet = make_packet(KIND_PING, "a:1\n", bytes_of("body"));
    const Bytes frame = encode_sealed_frame(initiator.send, packet).value();
    // This cipher has the same key id as initiator.send, so equal frames show that initiator.send
    // seals under bytes 0-31 of the output.
    CipherDirection by_hand = new_cipher_direction(std::span<const std::uint8_t, 32>(okm.data(), 32), initiator.send.key_id());
    EXPECT_EQ(encode_sealed_frame(by_hand, packet).value(), frame);
    EXPECT_EQ(open_sealed_frame(responder.receive, frame, ReplayMode::stream).value(), packet);

    // And the second key what the responder sends.
    const Bytes back = encode_sealed_frame(responder.send, packet).value();
    CipherDirection second_by_hand =
        new_cipher_direction(std::span<const std::uint8_t, 32>(okm.data() + 32, 32), responder.send.key_id());
    EXPECT_EQ(encode_sealed_frame(second_by_hand, packet).value(), back);
    EXPECT_EQ(open_sealed_frame(initiator.receive, back, ReplayMode::stream).value(), packet);

    // Each side's own two directions do not open each other.
    const Bytes own = encode_sealed_frame(initiator.send, packet).value();
    // The initiator receives with the second key, so a frame sealed with its own send key must
    // fail to open.
    EXPECT_EQ(open_sealed_frame(initiator.receive, own, ReplayMode::stream).error(), "Cipher mismatch");
}

TEST(KeySchedule, EveryInputChangesTheKeys) {
    const Material m;
    const KeyId base = derive_session_cipher(m.ikm, m.salt, bytes_of(m.info), true).send.key_id();
    Material other_ikm;
    // Each variant flips one bit or appends one character to a single input, and the send key id
    // must differ from the base every time.
    other_ikm.ikm[31] ^= 1;
    Material other_salt;
    other_salt.salt[0] ^= 1;
    Material other_info;
    other_info.info += '!';
    for (const Material* changed : {&other_ikm, &other_salt, &other_info}) {
        EXPECT_NE(derive_session_cipher(changed->ikm, changed->salt, bytes_of(changed->info), true).send.key_id(), base);
    }
}

}  // namespace
}  // namespace vexa::wire
