/*
 * Tests P-256 against Wycheproof ECDH vectors and hand-built keys, covering the scalar range, the
 * fixed public-key layout, every point encoding and the DER structure of a key. The helper
 * shared_x runs parse_p256_spki and then p256_shared_x, as a peer's key is used in practice, and
 * passes either error through. spki_with_point assembles keys, so each point case differs from a
 * good key only in its point.
 */
#include "wire/p256.hpp"

#include <gtest/gtest.h>

#include "wire/test_helpers.hpp"

namespace vexa::wire {
namespace {

using testing::from_hex;

// Wycheproof private keys are big integers: strip a sign byte or pad to 32 bytes.
std::array<std::uint8_t, 32> scalar_bytes(const std::string& hex) {
    // Values longer than 32 bytes lose their leading zero bytes; shorter values are right-aligned,
    // so a 31-byte value gains one leading zero.
    Bytes raw = from_hex(hex);
    while (raw.size() > 32 && raw.front() == 0) raw.erase(raw.begin());
    std::array<std::uint8_t, 32> out{};
    std::copy(raw.begin(), raw.end(), out.end() - static_cast<std::ptrdiff_t>(raw.size()));
    return out;
}

std::expected<Bytes, std::string> shared_x(const EphemeralSecret& secret, ByteView spki) {
    auto point = parse_p256_spki(spki);
    if (!point) return std::unexpected(point.error());
    SharedSecret out{};
    if (auto agreed = p256_shared_x(secret, *point, out); !agreed) return std::unexpected(agreed.error());
    return Bytes(out.begin(), out.end());
}

// Wycheproof ECDH over P-256 with DER SubjectPublicKeyInfo keys.
//
// "valid" keys must give the listed secret and every "invalid" key must be refused. For "acceptable"
// keys we decide by flag: a compressed point is part of our format, so it must give the listed
// secret; the lenient encodings (InvalidAsn: non-minimal or long-form lengths, indefinite lengths,
// extra or trailing elements; UnnamedCurve: explicit curve parameters) are not DER of a named-curve
// P-256 key, and the strict reader refuses them all.
TEST(P256, WycheproofEcdhWithSpkiKeys) {
    VEXA_REQUIRE_WYCHEPROOF();
    const auto vectors = testing::wycheproof("ecdh_secp256r1_test.json");
    int valid = 0;
    int refused = 0;
    for (const auto& group : vectors["testGroups"]) {
        for (const auto& test : group["tests"]) {
            const auto id = test["tcId"].get<int>();
            const std::string result = test["result"];
            const auto flags = test["flags"].get<std::vector<std::string>>();
            const auto has_flag = [&](const char* f) { return std::ranges::find(flags, f) != flags.end(); };
            auto secret = EphemeralSecret::from_bytes(scalar_bytes(test["private"]));
            // Every private key in the file must be accepted, so only the public key decides the
            // outcome.
            ASSERT_TRUE(secret) << id;
            const auto shared = shared_x(*secret, from_hex(test["public"].get<std::string>()));

            // Compressed points are the only "acceptable" vectors that must agree; every other
            // acceptable vector falls to the refusal branch.
            const bool must_agree = result == "valid" || (result == "acceptable" && has_flag("CompressedPoint"));
            if (must_agree) {
                ASSERT_TRUE(shared) << id << " " << test["comment"];
                EXPECT_EQ(*shared, from_hex(test["shared"].get<std::string>())) << id;
                ++valid;
            } else {
                // Guards the split: a refused vector must be marked invalid or carry one of the
                // two lenient-encoding flags, or else the test stops.
                ASSERT_TRUE(result == "invalid" || has_flag("InvalidAsn") || has_flag("UnnamedCurve")) << id;
                ASSERT_FALSE(shared) << id << " " << test["comment"];
                EXPECT_EQ(shared.error(), "Invalid P256 key") << id;
                ++refused;
            }
        }
    }
    // Pins the totals, so a changed vector file or a change in what is accepted shows up.
    EXPECT_EQ(valid + refused, 612);
    EXPECT_EQ(valid, 331);
}

const Bytes G_X = from_hex("6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296");
const Bytes G_Y = from_hex("4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5");
const Bytes ORDER = from_hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");

// The array is big-endian, so the scalar's value equals last; scalar_of(2) is 2.
std::array<std::uint8_t, 32> scalar_of(std::uint8_t last) {
    std::array<std::uint8_t, 32> s{};
    s[31] = last;
    return s;
}

Bytes spki_with_point(ByteView point) {
    // SEQUENCE { algorithm, BIT STRING { 00, point } } with short-form lengths.
    const Bytes algorithm = from_hex("301306072A8648CE3D020106082A8648CE3D030107");
    // For a 65-byte uncompressed point, the BIT STRING is 03, 66, 00 and then the point, 68 bytes
    // in all; the outer length is then 21 + 68 = 89.
    Bytes bit_string = {0x03, static_cast<std::uint8_t>(point.size() + 1), 0x00};
    bit_string.insert(bit_string.end(), point.begin(), point.end());
    Bytes out = {0x30, static_cast<std::uint8_t>(algorithm.size() + bit_string.size())};
    return testing::concat({out, algorithm, bit_string});
}

TEST(P256, PublicKeyIsTheFixedPrefixAndThePoint) {
    const auto one = EphemeralSecret::from_bytes(scalar_of(1));
    ASSERT_TRUE(one);
    // A secret of 1 gives the generator itself, so bytes 27-58 must be G's X and bytes 59-90 its
    // Y.
    const P256Spki spki = p256_public_spki(*one);
    EXPECT_EQ(Bytes(spki.begin(), spki.begin() + 27), Bytes(P256_SPKI_PREFIX.begin(), P256_SPKI_PREFIX.end()));
    EXPECT_EQ(Bytes(spki.begin() + 27, spki.begin() + 59), G_X);
    EXPECT_EQ(Bytes(spki.begin() + 59, spki.end()), G_Y);
    EXPECT_EQ(Bytes(spki.begin(), spki.end()), spki_with_point(testing::concat({Bytes{4}, G_X, G_Y})));
}

TEST(P256, ScalarRange) {
    EXPECT_FALSE(EphemeralSecret::from_bytes(scalar_of(0)));
    std::array<std::uint8_t, 32> n{};
    std::copy(ORDER.begin(), ORDER.end(), n.begin());
    EXPECT_EQ(EphemeralSecret::from_bytes(n).error(), "Invalid P256 key");
    // n - 1 is the largest valid scalar; all 0xFF lies above n.
    n[31] -= 1;
    EXPECT_TRUE(EphemeralSecret::from_bytes(n));
    std::array<std::uint8_t, 32> all_ones{};
    all_ones.fill(0xFF);
    EXPECT_FALSE(EphemeralSecret::from_bytes(all_ones));

    // Draws that are not valid scalars are skipped.
    base::ScriptedRandom random;
    // Zero and the order are both refused draws, so generate must return the third draw.
    random.push(Bytes(32, 0));
    random.push(ORDER);
    random.push(Bytes(32, 0x42));
    const EphemeralSecret drawn = EphemeralSecret::generate(random);
    EXPECT_EQ(Bytes(drawn.bytes().begin(), drawn.bytes().end()), Bytes(32, 0x42));
}

TEST(P256, PointForms) {
    const auto secret = EphemeralSecret::from_bytes(scalar_bytes("0610c349ffadbd45b84f7bd596f4df695a8894aaed3509642f139070692dbc8e"));
    ASSERT_TRUE(secret);
    // The point 2G in every encoding.
    const auto two = EphemeralSecret::from_bytes(scalar_of(2));
    const P256Spki public_two = p256_public_spki(*two);
    const Bytes x(public_two.begin() + 27, public_two.begin() + 59);
    const Bytes y(public_two.begin() + 59, public_two.end());
    // The parity of Y picks the compressed prefix: 2 + parity encodes this Y, and 3 - parity
    // encodes the negated point, which has the same X.
    const std::uint8_t parity = y.back() & 1;

    const auto uncompressed = shared_x(*secret, spki_with_point(testing::concat({Bytes{4}, x, y})));
    ASSERT_TRUE(uncompressed);
    struct Case {
        const char* name;
        Bytes point;
        bool accepted;
    };
    // Only compressed and compact forms of the right length are accepted. Hybrid forms are refused
    // even with the correct parity, as are length mismatches, a missing prefix, a point off the
    // curve and the field-size X.
    const Case cases[] = {
        {"compressed", testing::concat({Bytes{static_cast<std::uint8_t>(2 + parity)}, x}), true},
        {"compressed, other Y", testing::concat({Bytes{static_cast<std::uint8_t>(3 - parity)}, x}), true},
        {"compact", testing::concat({Bytes{5}, x}), true},
        {"hybrid", testing::concat({Bytes{static_cast<std::uint8_t>(6 + parity)}, x, y}), false},
        {"hybrid, wrong parity", testing::concat({Bytes{static_cast<std::uint8_t>(7 - parity)}, x, y}), false},
        {"infinity", Bytes{0}, false},
        {"empty", Bytes{}, false},
        {"uncompressed, short", testing::concat({Bytes{4}, x, Bytes(y.begin(), y.end() - 1)}), false},
        {"compressed, long", testing::concat({Bytes{2}, x, Bytes{0}}), false},
        {"compact, long", testing::concat({Bytes{5}, x, y}), false},
        {"X only, no prefix", x, false},
        {"off the curve", testing::concat({Bytes{4}, x, [&] { Bytes b = y; b.back() ^= 1; return b; }()}), false},
        {"X of the field size", testing::concat({Bytes{2}, from_hex("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF")}), false},
    };
    for (const auto& c : cases) {
        const auto shared = shared_x(*secret, spki_with_point(c.point));
        EXPECT_EQ(shared.has_value(), c.accepted) << c.name;
        // A point and its negation give the same X, so every accepted form agrees.
        if (shared && c.accepted) {
            EXPECT_EQ(*shared, *uncompressed) << c.name;
        }
    }
}

TEST(P256, StructureOfTheKey) {
    // Built from the code's own output, so each refused case differs from a key the reader
    // accepts.
    const P256Spki good = p256_public_spki(*EphemeralSecret::from_bytes(scalar_of(7)));
    const Bytes key(good.begin(), good.end());
    ASSERT_TRUE(parse_p256_spki(key));
    auto changed = [&](std::size_t offset, std::uint8_t value) {
        Bytes b = key;
        b[offset] = value;
        return b;
    };
    // The offsets fall in the prefix: 0 is the SEQUENCE tag, 1 the outer length, 10 inside the
    // algorithm OID, 22 the last curve OID byte, 23 the BIT STRING tag and 25 the unused-bits
    // byte. The long-form case writes the same length as 0x81 0x59, which the reader refuses
    // because the second byte is at least 0x80.
    const std::pair<const char*, Bytes> refused[] = {
        {"trailing byte", testing::concat({key, Bytes{0}})},
        {"one byte short", Bytes(key.begin(), key.end() - 1)},
        {"secp384r1", from_hex("3076301006072A8648CE3D020106052B81040022036200") },
        {"curve OID changed", changed(22, 0x08)},
        {"algorithm OID changed", changed(10, 0x03)},
        {"unused bits", changed(25, 0x01)},
        {"not a BIT STRING", changed(23, 0x04)},
        {"outer length too long", changed(1, 0x5A)},
        {"not a SEQUENCE", changed(0, 0x31)},
        {"long-form outer length", testing::concat({Bytes{0x30, 0x81, 0x59}, Bytes(key.begin() + 2, key.end())})},
        {"nothing", Bytes{}},
    };
    for (const auto& [name, bytes] : refused) {
        const auto parsed = parse_p256_spki(bytes);
        ASSERT_FALSE(parsed) << name;
        EXPECT_EQ(parsed.error(), "Invalid P256 key") << name;
    }
}

}  // namespace
}  // namespace vexa::wire
