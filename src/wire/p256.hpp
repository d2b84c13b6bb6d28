#pragma once
// P-256 for the link's key agreement: the ephemeral secret, its public key as DER
// SubjectPublicKeyInfo, a strict reader of the server's key and the Diffie-Hellman X coordinate.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "base/random_source.hpp"
#include "wire/bytes.hpp"

struct ec_point_st;

namespace vexa::wire {

inline constexpr std::size_t P256_SCALAR_LEN = 32;
inline constexpr std::size_t P256_COORDINATE_LEN = 32;
// SubjectPublicKeyInfo of an uncompressed point: a fixed 27-byte prefix (ending in 0x04), X and Y.
inline constexpr std::size_t P256_SPKI_LEN = 91;
inline constexpr std::array<std::uint8_t, 27> P256_SPKI_PREFIX = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
    0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04,
};

using P256Spki = std::array<std::uint8_t, P256_SPKI_LEN>;
using SharedSecret = std::array<std::uint8_t, P256_COORDINATE_LEN>;

// A P-256 secret scalar in 1 .. n-1, big-endian. Wiped when destroyed; never copied.
class EphemeralSecret {
public:
    // Refuses 0 and values of the group order or above with "Invalid P256 key".
    static std::expected<EphemeralSecret, std::string> from_bytes(std::span<const std::uint8_t, P256_SCALAR_LEN> bytes);
    // Draws until the bytes form a valid scalar (a retry is needed with probability about 2^-32).
    static EphemeralSecret generate(base::RandomSource& random);

    EphemeralSecret(EphemeralSecret&& other) noexcept;
    EphemeralSecret& operator=(EphemeralSecret&&) = delete;
    EphemeralSecret(const EphemeralSecret&) = delete;
    EphemeralSecret& operator=(const EphemeralSecret&) = delete;
    ~EphemeralSecret();

    std::span<const std::uint8_t, P256_SCALAR_LEN> bytes() const { return scalar_; }

private:
    EphemeralSecret() = default;
    std::array<std::uint8_t, P256_SCALAR_LEN> scalar_{};
};

// A point known to lie on P-256 and not to be the point at infinity.
class P256Point {
public:
    P256Point(P256Point&&) noexcept = default;
    P256Point& operator=(P256Point&&) noexcept = default;
    ~P256Point() = default;

private:
    friend std::expected<P256Point, std::string> parse_p256_spki(ByteView der);
    friend std::expected<void, std::string> p256_shared_x(const EphemeralSecret&, const P256Point&,
                                                          std::span<std::uint8_t, P256_COORDINATE_LEN>);
    struct PointFree {
        void operator()(ec_point_st* point) const;
    };
    explicit P256Point(ec_point_st* point) : point_(point) {}
    std::unique_ptr<ec_point_st, PointFree> point_;
};

// Exactly one DER SubjectPublicKeyInfo: id-ecPublicKey with the named curve prime256v1, a BIT STRING
// with 0 unused bits holding an uncompressed (04), compressed (02, 03) or compact (05, X only) point,
// nothing after it. Hybrid forms, explicit curve parameters, the point at infinity, points off the
// curve and any other DER (long-form lengths included) give "Invalid P256 key".
std::expected<P256Point, std::string> parse_p256_spki(ByteView der);

// The public key secret x G as SubjectPublicKeyInfo with an uncompressed point (91 bytes).
P256Spki p256_public_spki(const EphemeralSecret& secret);

// X coordinate of secret x point, written to `out` (which the caller wipes after use).
std::expected<void, std::string> p256_shared_x(const EphemeralSecret& secret, const P256Point& point,
                                               std::span<std::uint8_t, P256_COORDINATE_LEN> out);

}  // namespace vexa::wire
