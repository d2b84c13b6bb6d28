/*
 * Implements P-256 key agreement on OpenSSL: it range-checks secret scalars in constant time,
 * writes the public key as a fixed DER prefix plus the point, reads a peer's SubjectPublicKeyInfo
 * strictly, byte by byte, and computes the shared X coordinate. For each multiplication, scalar_bn
 * copies the secret into a secure, constant-time BIGNUM. P256Point is built only inside
 * parse_p256_spki, so p256_shared_x only ever sees points already checked to be on the curve and
 * not at infinity. An OpenSSL failure that valid input cannot cause aborts through die instead of
 * returning an error.
 */
#include "wire/p256.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "wire/error_text.hpp"

namespace vexa::wire {

namespace {

// The group order n, big-endian.
constexpr std::array<std::uint8_t, P256_SCALAR_LEN> GROUP_ORDER = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51,
};

// SEQUENCE { OID id-ecPublicKey, OID prime256v1 }: the only algorithm identifier accepted.
constexpr std::array<std::uint8_t, 21> ALGORITHM_IDENTIFIER = {
    0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
    0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07,
};
constexpr std::uint8_t TAG_SEQUENCE = 0x30;
constexpr std::uint8_t TAG_BIT_STRING = 0x03;

constexpr std::size_t UNCOMPRESSED_POINT_LEN = 1 + 2 * P256_COORDINATE_LEN;
constexpr std::size_t COMPRESSED_POINT_LEN = 1 + P256_COORDINATE_LEN;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "P-256 unavailable: %s\n", what);
    std::abort();
}

// Built once, on the first call, and kept for the life of the process; if the curve cannot be
// built, the caller aborts.
const EC_GROUP* group() {
    static EC_GROUP* const p256 = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    if (p256 == nullptr) die("no group");
    return p256;
}

// These deleters use the clearing frees, which wipe memory before freeing it, for values derived
// from the secret.
struct BnFree {
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
struct BnCtxFree {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct ClearPointFree {
    void operator()(EC_POINT* point) const { EC_POINT_clear_free(point); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using SecretPoint = std::unique_ptr<EC_POINT, ClearPointFree>;

// Constant time in the scalar's value: non-zero and below the group order.
bool is_valid_scalar(std::span<const std::uint8_t, P256_SCALAR_LEN> bytes) {
    unsigned borrow = 0;
    unsigned any = 0;
    // Computes bytes - n from the last (least significant) byte upward; the final borrow is 1
    // exactly when bytes < n. For n - 1, the last byte gives 0x50 - 0x51, which wraps and sets bit
    // 8, and that borrow carries through the equal bytes above. For n itself, every difference is
    // 0 and no borrow remains.
    for (std::size_t i = P256_SCALAR_LEN; i-- > 0;) {
        const unsigned difference = unsigned{bytes[i]} - GROUP_ORDER[i] - borrow;
        borrow = (difference >> 8) & 1;
        any |= bytes[i];
    }
    // Bitwise & instead of && keeps both tests free of a branch on the secret.
    return (borrow == 1) & (any != 0);
}

Bn scalar_bn(const EphemeralSecret& secret) {
    Bn bn(BN_secure_new());
    if (!bn) die("out of memory");
    // The constant-time flag asks OpenSSL to handle this secret scalar without timing that depends
    // on its value.
    BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
    if (BN_bin2bn(secret.bytes().data(), P256_SCALAR_LEN, bn.get()) == nullptr) die("out of memory");
    return bn;
}

BnCtx new_bn_ctx() {
    BnCtx ctx(BN_CTX_secure_new());
    if (!ctx) die("out of memory");
    return ctx;
}

}  // namespace

std::expected<EphemeralSecret, std::string> EphemeralSecret::from_bytes(
    std::span<const std::uint8_t, P256_SCALAR_LEN> bytes) {
    if (!is_valid_scalar(bytes)) return fail(error_text::invalid_p256_key);
    EphemeralSecret secret;
    std::copy(bytes.begin(), bytes.end(), secret.scalar_.begin());
    return secret;
}

EphemeralSecret EphemeralSecret::generate(base::RandomSource& random) {
    EphemeralSecret secret;
    do {
        random.fill(secret.scalar_);
    } while (!is_valid_scalar(secret.scalar_));
    return secret;
}

// Copies the scalar and then wipes the source, so a moved-from secret holds zeros.
EphemeralSecret::EphemeralSecret(EphemeralSecret&& other) noexcept : scalar_(other.scalar_) {
    OPENSSL_cleanse(other.scalar_.data(), other.scalar_.size());
}

EphemeralSecret::~EphemeralSecret() { OPENSSL_cleanse(scalar_.data(), scalar_.size()); }

void P256Point::PointFree::operator()(ec_point_st* point) const { EC_POINT_free(point); }

std::expected<P256Point, std::string> parse_p256_spki(ByteView der) {
    const auto refuse = [] { return fail(error_text::invalid_p256_key); };
    // Every length of a P-256 key fits the short form; DER forbids the long form for such lengths.
    if (der.size() < 2 || der[0] != TAG_SEQUENCE || der[1] >= 0x80 || der[1] != der.size() - 2) return refuse();
    const ByteView content = der.subspan(2);
    // The content must hold the 21-byte identifier plus the 3-byte BIT STRING header, so reading
    // bit_string[0] through [2] stays in range.
    if (content.size() < ALGORITHM_IDENTIFIER.size() + 3 ||
        !std::equal(ALGORITHM_IDENTIFIER.begin(), ALGORITHM_IDENTIFIER.end(), content.begin())) {
        return refuse();
    }
    const ByteView bit_string = content.subspan(ALGORITHM_IDENTIFIER.size());
    // The BIT STRING must end exactly at the end of the input and declare 0 unused bits.
    if (bit_string[0] != TAG_BIT_STRING || bit_string[1] >= 0x80 || bit_string[1] != bit_string.size() - 2 ||
        bit_string[2] != 0x00) {
        return refuse();
    }
    const ByteView encoded = bit_string.subspan(3);

    std::array<std::uint8_t, UNCOMPRESSED_POINT_LEN> point_bytes{};
    if (encoded.empty()) return refuse();
    switch (encoded[0]) {
        case 0x04:
            if (encoded.size() != UNCOMPRESSED_POINT_LEN) return refuse();
            break;
        case 0x02:
        case 0x03:
        case 0x05:
            if (encoded.size() != COMPRESSED_POINT_LEN) return refuse();
            break;
        default:  // infinity (00), hybrid (06, 07) and anything else
            return refuse();
    }
    std::copy(encoded.begin(), encoded.end(), point_bytes.begin());
    // Compact form: X only. The Diffie-Hellman X coordinate is the same for a point and its negation,
    // so either Y serves; take the even one.
    if (point_bytes[0] == 0x05) point_bytes[0] = 0x02;

    const EC_GROUP* p256 = group();
    P256Point point(EC_POINT_new(p256));
    if (!point.point_) die("out of memory");
    const BnCtx ctx = new_bn_ctx();
    // oct2point decompresses the 02 and 03 forms and is given the original length, which is 33 for
    // compact input now marked 02; the infinity and on-curve checks still run after decoding.
    if (EC_POINT_oct2point(p256, point.point_.get(), point_bytes.data(), encoded.size(), ctx.get()) != 1 ||
        EC_POINT_is_at_infinity(p256, point.point_.get()) == 1 ||
        EC_POINT_is_on_curve(p256, point.point_.get(), ctx.get()) != 1) {
        return refuse();
    }
    return point;
}

P256Spki p256_public_spki(const EphemeralSecret& secret) {
    const EC_GROUP* p256 = group();
    const BnCtx ctx = new_bn_ctx();
    const Bn scalar = scalar_bn(secret);
    const SecretPoint point(EC_POINT_new(p256));
    if (!point || EC_POINT_mul(p256, point.get(), scalar.get(), nullptr, nullptr, ctx.get()) != 1) {
        die("public key");
    }
    P256Spki spki{};
    std::copy(P256_SPKI_PREFIX.begin(), P256_SPKI_PREFIX.end(), spki.begin());
    // The offset is 26: the 65 encoded bytes rewrite the prefix's final 0x04 with the same byte
    // and fill bytes 26-90, ending at exactly 91 bytes.
    const std::size_t offset = P256_SPKI_PREFIX.size() - 1;  // the point writes its own 0x04
    if (EC_POINT_point2oct(p256, point.get(), POINT_CONVERSION_UNCOMPRESSED, spki.data() + offset,
                           UNCOMPRESSED_POINT_LEN, ctx.get()) != UNCOMPRESSED_POINT_LEN) {
        die("public key encoding");
    }
    return spki;
}

std::expected<void, std::string> p256_shared_x(const EphemeralSecret& secret, const P256Point& point,
                                               std::span<std::uint8_t, P256_COORDINATE_LEN> out) {
    const EC_GROUP* p256 = group();
    const BnCtx ctx = new_bn_ctx();
    const Bn scalar = scalar_bn(secret);
    const SecretPoint product(EC_POINT_new(p256));
    const Bn x(BN_secure_new());
    if (!product || !x) die("out of memory");
    // Multiplies the peer's point by the scalar and refuses an infinity result before reading X;
    // BN_bn2binpad left-pads X with zeros to 32 bytes, so a short X still fills out.
    if (EC_POINT_mul(p256, product.get(), nullptr, point.point_.get(), scalar.get(), ctx.get()) != 1 ||
        EC_POINT_is_at_infinity(p256, product.get()) == 1 ||
        EC_POINT_get_affine_coordinates(p256, product.get(), x.get(), nullptr, ctx.get()) != 1 ||
        BN_bn2binpad(x.get(), out.data(), P256_COORDINATE_LEN) != P256_COORDINATE_LEN) {
        // Wipes any partial output, so a failure leaves no bytes that depend on the secret.
        OPENSSL_cleanse(out.data(), out.size());
        return fail(error_text::invalid_p256_key);
    }
    return {};
}

}  // namespace vexa::wire
