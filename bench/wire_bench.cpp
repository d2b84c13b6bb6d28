// Cost of the wire layer against raw OpenSSL measured in the same run:
//   seal+open of a frame (session cipher) beside raw EVP AES-256-GCM encrypt+decrypt of the same
//   sizes with the key loaded once, and
//   the client's whole key schedule (ephemeral key, share, server key, Diffie-Hellman, HKDF, sealed
//   identity) beside one raw P-256 ECDH (EVP_PKEY_derive with both keys ready).
// The ratios are printed at the end, each the median of its repetitions (see ratio_reporter.hpp);
// absolute times are only context.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include <openssl/evp.h>

#include "platform/random.hpp"
#include "ratio_reporter.hpp"
#include "wire/frame.hpp"
#include "wire/handshake.hpp"
#include "wire/sealed_frame.hpp"

namespace {

using namespace vexa::wire;

// Frame sizes: a small control message, a full peer datagram's plain frame, the largest plain frame.
constexpr std::array<std::size_t, 3> FRAME_SIZES = {64, 1155, MAX_PLAIN_FRAME_LEN};

const std::array<std::uint8_t, 32> KEY = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                          16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
const KeyId KEY_ID = {1, 2, 3, 4};

// Body first, the control takes what a full body leaves (only the largest frame has one).
Packet packet_of_frame_size(std::size_t frame_size) {
    const std::size_t payload = frame_size - HEADER_LEN;
    const std::size_t body = std::min(payload, MAX_BODY_LEN);
    return make_packet(KIND_PEER, Bytes(payload - body, 'c'), Bytes(body, 0x5A));
}

void seal_open_wire(benchmark::State& state, std::size_t frame_size) {
    CipherDirection send = new_cipher_direction(KEY, KEY_ID);
    CipherDirection receive = new_cipher_direction(KEY, KEY_ID);
    const Packet packet = packet_of_frame_size(frame_size);
    for (auto _ : state) {
        auto frame = encode_sealed_frame(send, packet);
        if (!frame) {
            state.SkipWithError(frame.error().c_str());
            break;
        }
        auto opened = open_sealed_frame(receive, *frame, ReplayMode::stream);
        if (!opened) {
            state.SkipWithError(opened.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame_size));
}

void seal_open_raw(benchmark::State& state, std::size_t frame_size) {
    const auto cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(enc, cipher, nullptr, KEY.data(), nullptr);
    EVP_DecryptInit_ex(dec, cipher, nullptr, KEY.data(), nullptr);
    const std::size_t length = frame_size - HEADER_LEN;
    const Bytes aad(HEADER_LEN, 0xFC);
    const Bytes plaintext(length, 0x5A);
    Bytes ciphertext(length);
    Bytes decrypted(length);
    std::array<std::uint8_t, 12> nonce{};
    std::array<std::uint8_t, 16> tag{};
    std::uint64_t counter = 0;
    for (auto _ : state) {
        put_u64(nonce.data() + 4, counter++);
        int n = 0;
        EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce.data());
        EVP_EncryptUpdate(enc, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
        EVP_EncryptUpdate(enc, ciphertext.data(), &n, plaintext.data(), static_cast<int>(length));
        EVP_EncryptFinal_ex(enc, ciphertext.data() + n, &n);
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, tag.data());

        EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce.data());
        EVP_DecryptUpdate(dec, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
        EVP_DecryptUpdate(dec, decrypted.data(), &n, ciphertext.data(), static_cast<int>(length));
        EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, tag.data());
        if (EVP_DecryptFinal_ex(dec, decrypted.data() + n, &n) != 1) state.SkipWithError("tag");
        benchmark::DoNotOptimize(decrypted.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame_size));
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    EVP_CIPHER_free(cipher);
}

EVP_PKEY* generate_p256() {
    return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
}

void key_schedule_wire(benchmark::State& state) {
    // A server key made once; every round draws a fresh client secret and random as the link does.
    std::array<std::uint8_t, 32> server_scalar{};
    server_scalar.fill(0x33);
    const P256Spki server_key = p256_public_spki(EphemeralSecret::from_bytes(server_scalar).value());
    Bytes body(HANDSHAKE_RANDOM_LEN + server_key.size(), 0x5E);
    std::copy(server_key.begin(), server_key.end(), body.begin() + HANDSHAKE_RANDOM_LEN);
    const Bytes hello = encode_frame(make_packet(KIND_HELLO, ByteView{}, ByteView{})).value();
    const Bytes server_hello = encode_frame(make_packet(KIND_SERVER_HELLO, ByteView{}, body)).value();
    const std::string identity = R"({"clientId":"0123456789abcdef0123456789abcdef","nickname":"x","ticket":"t"})";
    auto& random = vexa::platform::system_random();
    for (auto _ : state) {
        const EphemeralSecret secret = EphemeralSecret::generate(random);
        auto built = build_identity_frame(secret, random, hello, server_hello, identity);
        if (!built) state.SkipWithError(built.error().c_str());
        benchmark::DoNotOptimize(built);
    }
}

void key_schedule_raw_ecdh(benchmark::State& state) {
    EVP_PKEY* own = generate_p256();
    EVP_PKEY* peer = generate_p256();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr);
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    std::array<std::uint8_t, 32> secret{};
    for (auto _ : state) {
        std::size_t length = secret.size();
        if (EVP_PKEY_derive(ctx, secret.data(), &length) != 1) state.SkipWithError("derive");
        benchmark::DoNotOptimize(secret.data());
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(own);
    EVP_PKEY_free(peer);
}

// Each wire benchmark's time as a ratio to its raw baseline.
void print_ratios(const RatioReporter& reporter) {
    std::printf("\nRatios measured in this run:\n");
    for (const std::size_t size : FRAME_SIZES) {
        reporter.print_ratio("seal+open " + std::to_string(size) + " B, throughput of wire", "raw EVP AES-256-GCM",
                             "seal_open/raw_evp/" + std::to_string(size), "seal_open/wire/" + std::to_string(size),
                             RatioTarget::at_least(0.8));
    }
    reporter.print_ratio("client key schedule time", "one raw P-256 ECDH", "key_schedule/wire", "key_schedule/raw_ecdh",
                         RatioTarget::at_most(3));
}

}  // namespace

int main(int argc, char** argv) {
    for (const std::size_t size : FRAME_SIZES) {
        benchmark::RegisterBenchmark(("seal_open/raw_evp/" + std::to_string(size)).c_str(), seal_open_raw, size);
        benchmark::RegisterBenchmark(("seal_open/wire/" + std::to_string(size)).c_str(), seal_open_wire, size);
    }
    benchmark::RegisterBenchmark("key_schedule/raw_ecdh", key_schedule_raw_ecdh);
    benchmark::RegisterBenchmark("key_schedule/wire", key_schedule_wire);
    return run_benchmarks_with_ratios(argc, argv, print_ratios);
}
