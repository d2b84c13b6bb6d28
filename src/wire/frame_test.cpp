/*
 * Tests the frame codec against hand-built bytes: exact encodings, the order in which header
 * checks choose their error text, the checks decode_frame adds, the size limits and a round trip
 * over every nonzero kind. The header helper writes each field as given, including headers the
 * codec would never produce.
 */
#include "wire/frame.hpp"

#include <gtest/gtest.h>

#include "wire/test_helpers.hpp"

namespace vexa::wire {
namespace {

using testing::from_hex;

// A header with the given fields; the total is written as given so tests can make it inconsistent.
Bytes header(std::uint32_t total, std::uint32_t control, std::uint32_t body, std::uint8_t version = 3,
             std::uint8_t kind = 1, std::uint8_t flag = 0) {
    Bytes h(HEADER_LEN);
    h[0] = 0xFC;
    h[1] = 0xFC;
    // Offsets 2, 6 and 10 are written as literals, so the test checks the header layout rather
    // than reusing the OFFSET_ constants.
    put_u32(&h[2], total);
    put_u32(&h[6], control);
    put_u32(&h[10], body);
    h[14] = version;
    h[15] = kind;
    h[16] = flag;
    return h;
}

Bytes with_payload(Bytes h, std::size_t payload) {
    // Filler bytes after the header set the buffer length apart from the declared total.
    h.resize(h.size() + payload, 0x41);
    return h;
}

TEST(FrameCodec, HelloEncodesToItsSeventeenBytes) {
    const auto frame = encode_frame(make_packet(KIND_HELLO, ByteView{}, ByteView{}));
    ASSERT_TRUE(frame);
    // Total 0x11 is 17: a HELLO is the header alone, with kind 01 and flag 00.
    EXPECT_EQ(*frame, from_hex("FCFC 00000011 00000000 00000000 03 01 00"));
}

TEST(FrameCodec, EncodesHeaderControlBodyInOrder) {
    const auto frame = encode_frame(make_packet(KIND_REQUEST, "op:200\n", from_hex("7b7d")));
    ASSERT_TRUE(frame);
    // Total 0x1A is 26 = 17 + 7 control bytes + 2 body bytes.
    EXPECT_EQ(*frame, from_hex("FCFC 0000001A 00000007 00000002 03 10 00 6f703a3230300a 7b7d"));
}

struct HeaderCase {
    const char* name;
    Bytes bytes;
    const char* error;  // nullptr: the header is valid
};

// The order of the checks decides the text.
TEST(FrameCodec, HeaderChecksInOrder) {
    // Each case names the first check it fails. "lengths that wrap 32 bits" declares control
    // 0xFFFFFFFF and total 16, which 32-bit addition would accept. "largest plain" is 17 + 4096 +
    // 65536 = 69649, and "largest sealed" adds 28 to that.
    const std::vector<HeaderCase> cases = {
        {"16 bytes", [] { auto h = header(17, 0, 0); h.pop_back(); return h; }(), "Invalid frame header"},
        {"empty", Bytes{}, "Invalid frame header"},
        {"magic", [] { auto h = header(17, 0, 0); h[1] = 0xFD; return h; }(), "Invalid frame header"},
        {"version 2", header(17, 0, 0, 2), "Invalid frame header"},
        {"kind 0", header(17, 0, 0, 3, 0), "Invalid frame header"},
        {"flag 2", header(17, 0, 0, 3, 1, 2), "Invalid frame header"},
        {"kind 0 beats a bad length", header(9, 5000, 0, 3, 0), "Invalid frame header"},
        {"control 4097 with matching total", header(17 + 4097, 4097, 0), "Invalid frame length"},
        {"body 65537 with matching total", header(17 + 65537, 0, 65537), "Invalid frame length"},
        {"total too small", header(16, 0, 0), "Invalid frame length"},
        {"plain with sealed total", header(17 + 3 + 28, 3, 0), "Invalid frame length"},
        {"sealed without overhead", header(17 + 3, 3, 0, 3, 1, 1), "Invalid frame length"},
        {"lengths that wrap 32 bits", header(16, 0xFFFFFFFF, 0), "Invalid frame length"},
        {"largest plain", header(69649, 4096, 65536), nullptr},
        {"largest sealed", header(69677, 4096, 65536, 3, 1, 1), nullptr},
        {"sealed with overhead", header(17 + 3 + 28, 3, 0, 3, 1, 1), nullptr},
        {"kind 255", header(17, 0, 0, 3, 255), nullptr},
    };
    for (const auto& c : cases) {
        const auto result = check_frame_header(c.bytes);
        if (c.error == nullptr) {
            ASSERT_TRUE(result) << c.name << ": " << result.error();
            // A valid header answers its declared total, read back from bytes 2 to 5.
            EXPECT_EQ(*result, get_u32(&c.bytes[2])) << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), c.error) << c.name;
        }
    }
}

TEST(FrameCodec, DecodeChecksHeaderThenCountThenFlag) {
    // Header 17 + 5 with 4 or 6 payload bytes gives 21 or 23 bytes against 22, so both short and
    // long buffers are "Truncated". The sealed header declares 17 + 3 + 28 = 48: 31 payload bytes
    // match the count and reach the flag check, while 30 stop at the count.
    const std::vector<HeaderCase> cases = {
        {"valid header, one byte missing", with_payload(header(17 + 5, 2, 3), 4), "Truncated frame"},
        {"valid header, one byte extra", with_payload(header(17 + 5, 2, 3), 6), "Truncated frame"},
        {"sealed, count matches", with_payload(header(17 + 3 + 28, 3, 0, 3, 1, 1), 31), "Encrypted frame"},
        {"sealed, count differs", with_payload(header(17 + 3 + 28, 3, 0, 3, 1, 1), 30), "Truncated frame"},
        // 20 bytes, flag 1, wrong total: the length check comes before the flag.
        {"sealed, wrong total", with_payload(header(20, 3, 0, 3, 1, 1), 3), "Invalid frame length"},
        {"16 bytes", Bytes(16, 0xFC), "Invalid frame header"},
    };
    for (const auto& c : cases) {
        const auto result = decode_frame(c.bytes);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
    }
}

TEST(FrameCodec, DecodeSplitsControlAndBody) {
    // Total 0x16 is 22 = 17 + 3 + 2. The first 3 bytes after the header become control and the
    // rest become body.
    const auto packet = decode_frame(from_hex("FCFC 00000016 00000003 00000002 03 40 00 613a0a 0001"));
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->kind, KIND_PEER);
    EXPECT_EQ(packet->control, from_hex("613a0a"));
    EXPECT_EQ(packet->body, from_hex("0001"));
}

TEST(FrameCodec, EncodeLimits) {
    const Bytes control_max(MAX_CONTROL_LEN, 'a');
    const Bytes body_max(MAX_BODY_LEN, 0xEE);
    const auto largest = encode_frame(make_packet(KIND_PEER, control_max, body_max));
    ASSERT_TRUE(largest);
    // 17 + 4096 + 65536 = 69649, the largest plain frame, which must also decode back unchanged.
    EXPECT_EQ(largest->size(), 69649u);
    EXPECT_EQ(largest->size(), MAX_PLAIN_FRAME_LEN);
    const auto back = decode_frame(*largest);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->control, control_max);
    EXPECT_EQ(back->body, body_max);

    const Bytes body_over(MAX_BODY_LEN + 1, 0);
    const Bytes control_over(MAX_CONTROL_LEN + 1, 'a');
    // One byte over either limit fails on length. With kind 0, the header error wins even when the
    // body is also too long.
    EXPECT_EQ(encode_frame(make_packet(KIND_PEER, ByteView{}, body_over)).error(), "Invalid frame length");
    EXPECT_EQ(encode_frame(make_packet(KIND_PEER, control_over, ByteView{})).error(), "Invalid frame length");
    EXPECT_EQ(encode_frame(make_packet(0, ByteView{}, ByteView{})).error(), "Invalid frame header");
    EXPECT_EQ(encode_frame(make_packet(0, ByteView{}, body_over)).error(), "Invalid frame header");
}

TEST(FrameCodec, SealedHeaderCountsTheOverhead) {
    const auto h = write_frame_header(make_packet(KIND_IDENTITY_REPLY, "ok:1\n", Bytes(10, 0)), true);
    ASSERT_TRUE(h);
    // Total 0x3C is 60 = 17 + 5 + 10 + 28: the sealed flag adds the overhead to the total but to
    // neither part length.
    EXPECT_EQ(Bytes(h->begin(), h->end()), from_hex("FCFC 0000003C 00000005 0000000A 03 04 01"));
}

TEST(FrameCodec, RoundTripsEveryKindAndEmptyParts) {
    for (int kind = 1; kind <= 255; ++kind) {
        // Odd kinds get a control line and even kinds none, and the body length kind % 7 runs from
        // 0 to 6. So empty control, empty body and both empty (kind 14) all occur.
        const Packet packet = make_packet(static_cast<std::uint8_t>(kind), kind % 2 ? "x:1\n" : "", Bytes(kind % 7, 1));
        const auto frame = encode_frame(packet);
        ASSERT_TRUE(frame);
        const auto back = decode_frame(*frame);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, packet);
    }
}

}  // namespace
}  // namespace vexa::wire
