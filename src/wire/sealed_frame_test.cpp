#include "wire/sealed_frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "wire/frame.hpp"
#include "wire/test_helpers.hpp"

namespace vexa::wire {
namespace {

using testing::from_hex;

const std::array<std::uint8_t, 32> KEY_A = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                            17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const std::array<std::uint8_t, 32> KEY_B = {99, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                            17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const KeyId ID_A = {0xA1, 0xA2, 0xA3, 0xA4};
const KeyId ID_B = {0xB1, 0xB2, 0xB3, 0xB4};

// One direction of a session as both ends hold it: the sender's send and the receiver's receive.
struct Link {
    CipherDirection send = new_cipher_direction(KEY_A, ID_A);
    CipherDirection receive = new_cipher_direction(KEY_A, ID_A);

    Bytes seal(const Packet& packet) {
        auto frame = encode_sealed_frame(send, packet);
        EXPECT_TRUE(frame) << frame.error();
        return frame.value_or(Bytes{});
    }
    // Seals with counter `counter` (moving the sender forward to it).
    Bytes seal_at(std::uint64_t counter, const Packet& packet) {
        send.advance_to(counter);
        EXPECT_EQ(send.counter(), counter);
        return seal(packet);
    }
    std::string open_error(ByteView frame, ReplayMode mode) {
        auto packet = open_sealed_frame(receive, frame, mode);
        return packet ? std::string("opened") : packet.error();
    }
};

const Packet REPLY = make_packet(KIND_IDENTITY_REPLY, "ok:1\n", bytes_of("0123456789"));

TEST(SealedFrame, LayoutOfAFreshDirection) {
    Link link;
    const Bytes first = link.seal(REPLY);
    EXPECT_EQ(link.send.counter(), 1u);
    ASSERT_EQ(first.size(), 60u);  // 17 + 5 + 10 + 28
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 17), from_hex("FCFC 0000003C 00000005 0000000A 03 04 01"));
    EXPECT_EQ(Bytes(first.begin() + 17, first.begin() + 29), from_hex("A1A2A3A4 0000000000000000"));
    const Bytes second = link.seal(REPLY);
    EXPECT_EQ(Bytes(second.begin() + 21, second.begin() + 29), from_hex("0000000000000001"));

    const auto opened = open_sealed_frame(link.receive, first, ReplayMode::stream);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, REPLY);
    EXPECT_EQ(link.receive.counter(), 1u);
}

TEST(SealedFrame, SealPayloadIsNonceCiphertextTag) {
    Link link;
    const Bytes aad = from_hex("0102");
    const auto sealed = seal_payload(link.send, aad, bytes_of("{}"));
    ASSERT_TRUE(sealed);
    ASSERT_EQ(sealed->size(), 12u + 2u + 16u);
    EXPECT_EQ(Bytes(sealed->begin(), sealed->begin() + 12), from_hex("A1A2A3A4 0000000000000000"));
    EXPECT_EQ(link.send.counter(), 1u);

    // The same bytes as AES-256-GCM under the key with that nonce.
    AesGcmKey aes(KEY_A);
    Bytes ct(2);
    std::array<std::uint8_t, 16> tag{};
    const std::array<ByteView, 1> parts{bytes_of("{}")};
    ASSERT_TRUE(aes.seal(GcmNonce(sealed->data(), 12), aad, parts, ct, tag));
    EXPECT_EQ(Bytes(sealed->begin() + 12, sealed->end()), testing::concat({ct, tag}));
}

// Room for the sealed bytes that does not fit the plaintext is refused and uses no counter.
TEST(SealedFrame, SealRefusesOutputOfTheWrongSize) {
    Link link;
    const std::array<ByteView, 1> parts{bytes_of("{}")};
    for (const std::size_t size : {std::size_t{0}, std::size_t{27}, std::size_t{29}, std::size_t{31}}) {
        Bytes out(size);
        const auto sealed = link.send.seal({}, parts, out);
        ASSERT_FALSE(sealed) << size;
        EXPECT_EQ(sealed.error(), "Encryption failed") << size;
    }
    EXPECT_EQ(link.send.counter(), 0u);
    Bytes exact(12 + 2 + 16);
    EXPECT_TRUE(link.send.seal({}, parts, exact));
    EXPECT_EQ(link.send.counter(), 1u);
}

// Sealing into room of one's own gives the bytes of encode_sealed_frame; room one byte short is
// refused before the seal, so the counter stays.
TEST(SealedFrame, SealingIntoRoomOfOnesOwn) {
    Link link;
    Link twin;
    const Bytes expected = twin.seal(REPLY);
    Bytes room(expected.size() + 5, 0xEE);
    ASSERT_FALSE(encode_sealed_frame_into(link.send, REPLY, std::span(room).first(expected.size() - 1)));
    EXPECT_EQ(link.send.counter(), 0u);
    const auto size = encode_sealed_frame_into(link.send, REPLY, room);
    ASSERT_TRUE(size) << size.error();
    EXPECT_EQ(*size, expected.size());
    EXPECT_EQ(Bytes(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(*size)), expected);
    EXPECT_EQ(room.back(), 0xEE) << "nothing written past the frame";
    EXPECT_EQ(link.send.counter(), 1u);
}

// One packet opened into again and again takes each frame's sizes, a smaller after a larger one
// included.
TEST(SealedFrame, OpeningIntoAPacketOfOnesOwn) {
    Link link;
    const Packet frames[] = {make_packet(KIND_PEER, "type:a\n", Bytes(700, 0x11)), make_packet(KIND_PEER, "", bytes_of("xy")),
                             REPLY, make_packet(KIND_PEER, "type:long-name\n", Bytes(90, 0x22))};
    Packet packet;
    for (const auto& frame : frames) {
        ASSERT_TRUE(open_sealed_frame_into(link.receive, link.seal(frame), ReplayMode::stream, packet));
        EXPECT_EQ(packet, frame);
    }
}

// Whatever refuses a frame, the kept packet is left empty, with no byte of the frame opened into it
// before: not its kind, nor any of its control or body, also where the buffers keep their room.
TEST(SealedFrame, EveryRefusalLeavesNoPlaintextInTheKeptPacket) {
    const Packet before = make_packet(KIND_PEER, "type:secret\n", Bytes(700, 0x5A));
    const Packet next = make_packet(KIND_REQUEST, "op:7\n", Bytes(40, 0x33));
    struct Case {
        const char* name;
        const char* error;
        std::function<Bytes(Link&, const Bytes& first)> frame;
    };
    const auto edited = [&](auto edit) {
        return [&, edit](Link& link, const Bytes&) {
            Bytes frame = link.seal(next);
            edit(frame);
            return frame;
        };
    };
    const Case cases[] = {
        {"bad header", "Invalid frame header", edited([](Bytes& f) { f[0] = 0; })},
        {"truncated", "Truncated frame", edited([](Bytes& f) { f.pop_back(); })},
        {"not sealed", "Cipher mismatch",
         [&](Link&, const Bytes&) {
             const auto header = write_frame_header(next, false);
             return testing::concat({Bytes(header->begin(), header->end()), next.control, next.body});
         }},
        {"foreign key id", "Cipher mismatch", edited([](Bytes& f) { f[HEADER_LEN] ^= 0xFF; })},
        {"replay", "Replay", [](Link&, const Bytes& first) { return first; }},
        {"bad tag", "Authentication failed", edited([](Bytes& f) { f.back() ^= 1; })},
    };
    for (const auto& c : cases) {
        Link link;
        Packet packet;
        const Bytes first = link.seal(before);
        ASSERT_TRUE(open_sealed_frame_into(link.receive, first, ReplayMode::stream, packet)) << c.name;
        ASSERT_EQ(packet, before);
        const std::uint8_t* control = packet.control.data();
        const std::uint8_t* body = packet.body.data();
        const Bytes frame = c.frame(link, first);
        const auto refused = open_sealed_frame_into(link.receive, frame, ReplayMode::stream, packet);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error(), c.error) << c.name;
        EXPECT_EQ(packet, Packet{}) << c.name;
        // The storage the buffers keep for the next frame holds zeros where the old frame was.
        if (packet.control.capacity() >= before.control.size() && packet.control.data() == control) {
            EXPECT_TRUE(std::all_of(control, control + before.control.size(), [](std::uint8_t b) { return b == 0; })) << c.name;
        }
        if (packet.body.capacity() >= before.body.size() && packet.body.data() == body) {
            EXPECT_TRUE(std::all_of(body, body + before.body.size(), [](std::uint8_t b) { return b == 0; })) << c.name;
        }
    }
}

TEST(SealedFrame, LargestFrameRoundTrips) {
    Link link;
    const Packet largest = make_packet(KIND_PEER, Bytes(MAX_CONTROL_LEN, 'c'), Bytes(MAX_BODY_LEN, 0xB0));
    const Bytes frame = link.seal(largest);
    EXPECT_EQ(frame.size(), MAX_SEALED_FRAME_LEN);
    const auto opened = open_sealed_frame(link.receive, frame, ReplayMode::stream);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, largest);
    EXPECT_EQ(encode_sealed_frame(link.send, make_packet(KIND_PEER, ByteView{}, Bytes(MAX_BODY_LEN + 1, 0))).error(),
              "Invalid frame length");
    EXPECT_EQ(encode_sealed_frame(link.send, make_packet(0, ByteView{}, ByteView{})).error(), "Invalid frame header");
    EXPECT_EQ(link.send.counter(), 1u);  // refused frames use no counter
}

TEST(SealedFrame, SendCounterCap) {
    Link link;
    link.send.advance_to(MAX_COUNTER);
    const Bytes last = link.seal(REPLY);
    EXPECT_EQ(get_u64(&last[21]), 0xFFFFFFFEu);
    EXPECT_EQ(link.send.counter(), 0xFFFFFFFFu);
    EXPECT_EQ(encode_sealed_frame(link.send, REPLY).error(), "Session exhausted");
    EXPECT_EQ(seal_payload(link.send, {}, {}).error(), "Session exhausted");
    EXPECT_EQ(link.send.counter(), 0xFFFFFFFFu);

    // Moving a counter back is not possible: no nonce is used twice.
    link.send.advance_to(3);
    EXPECT_EQ(link.send.counter(), 0xFFFFFFFFu);
}

TEST(SealedFrame, StreamReceiverAtTheCapRefusesEverything) {
    Link link;
    link.receive.advance_to(MAX_COUNTER);
    const Bytes last = link.seal_at(MAX_COUNTER, REPLY);
    ASSERT_EQ(link.open_error(last, ReplayMode::stream), "opened");
    EXPECT_EQ(link.receive.counter(), 0xFFFFFFFFu);
    Bytes beyond = last;
    put_u64(&beyond[21], 0xFFFFFFFF);
    EXPECT_EQ(link.open_error(beyond, ReplayMode::stream), "Replay");
    EXPECT_EQ(link.open_error(beyond, ReplayMode::datagram), "Replay");
}

TEST(SealedFrame, OpeningChecksFlagAndKeyIdFirst) {
    Link link;
    const Bytes plain = encode_frame(REPLY).value();
    EXPECT_EQ(link.open_error(plain, ReplayMode::stream), "Cipher mismatch");

    // The other direction of the same session has its own key id.
    CipherDirection other_send = new_cipher_direction(KEY_B, ID_B);
    const Bytes foreign = encode_sealed_frame(other_send, REPLY).value();
    EXPECT_EQ(link.open_error(foreign, ReplayMode::stream), "Cipher mismatch");
    EXPECT_EQ(link.open_error(foreign, ReplayMode::datagram), "Cipher mismatch");

    Bytes truncated = link.seal(REPLY);
    truncated.pop_back();
    EXPECT_EQ(link.open_error(truncated, ReplayMode::stream), "Truncated frame");
    EXPECT_EQ(link.receive.counter(), 0u);
}

// Changing any one byte of a sealed frame is refused, with the text of the first check it fails,
// and leaves the receiver able to open the genuine frame.
TEST(SealedFrame, EveryTamperedByteIsRefused) {
    Link link;
    const Bytes genuine = link.seal(REPLY);
    auto expected_text = [](std::size_t offset) -> std::string {
        if (offset <= 1 || offset == OFFSET_VERSION) return "Invalid frame header";
        if (offset < OFFSET_VERSION || offset == OFFSET_ENCRYPTED) return "Invalid frame length";
        if (offset == OFFSET_KIND) return "Authentication failed";  // the header is authenticated
        if (offset < 21) return "Cipher mismatch";
        if (offset < 29) return "Replay";
        return "Authentication failed";
    };
    for (const ReplayMode mode : {ReplayMode::stream, ReplayMode::datagram}) {
        for (std::size_t offset = 0; offset < genuine.size(); ++offset) {
            Bytes tampered = genuine;
            tampered[offset] ^= 0x01;
            std::string expected = expected_text(offset);
            // A datagram receiver takes any fresh counter up to the cap, so a changed low half of the
            // counter fails at the tag; a changed high half is over the cap either way.
            if (mode == ReplayMode::datagram && offset >= 25 && offset < 29) expected = "Authentication failed";
            EXPECT_EQ(link.open_error(tampered, mode), expected) << "offset " << offset;
        }
    }
    EXPECT_EQ(link.receive.counter(), 0u);
    EXPECT_FALSE(link.receive.highest());
    EXPECT_EQ(link.open_error(genuine, ReplayMode::stream), "opened");
}

TEST(SealedFrame, StreamModeTakesOnlyTheNextCounter) {
    Link link;
    std::vector<Bytes> frames;
    for (int i = 0; i < 8; ++i) frames.push_back(link.seal(make_packet(KIND_PING, "", Bytes(1, static_cast<std::uint8_t>(i)))));
    link.receive.advance_to(5);

    EXPECT_EQ(link.open_error(frames[4], ReplayMode::stream), "Replay");
    EXPECT_EQ(link.open_error(frames[6], ReplayMode::stream), "Replay");
    EXPECT_EQ(link.receive.counter(), 5u);

    Bytes forged = frames[5];
    forged.back() ^= 0x80;
    EXPECT_EQ(link.open_error(forged, ReplayMode::stream), "Authentication failed");
    EXPECT_EQ(link.receive.counter(), 5u);

    const auto opened = open_sealed_frame(link.receive, frames[5], ReplayMode::stream);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->body, Bytes(1, 5));
    EXPECT_EQ(link.receive.counter(), 6u);
    EXPECT_EQ(link.open_error(frames[5], ReplayMode::stream), "Replay");  // replayed
    EXPECT_EQ(link.open_error(frames[7], ReplayMode::stream), "Replay");  // skipped one
    EXPECT_EQ(link.open_error(frames[6], ReplayMode::stream), "opened");
}

TEST(SealedFrame, DatagramModeWindow) {
    Link link;
    const Packet ping = make_packet(KIND_PEER, "transport:ping\n", Bytes(8, 0));
    const Bytes c0 = link.seal_at(0, ping);
    const Bytes c744 = link.seal_at(744, ping);
    const Bytes c745 = link.seal_at(745, ping);
    const Bytes c1000 = link.seal_at(1000, ping);
    const Bytes c1001 = link.seal_at(1001, ping);
    Bytes c_max_plus_one = c1001;
    put_u64(&c_max_plus_one[21], 0xFFFFFFFF);

    struct Step {
        const Bytes* frame;
        const char* result;
    };
    const Step steps[] = {
        {&c_max_plus_one, "Replay"},  // whatever the state, before anything was accepted
        {&c1000, "opened"},           // nothing accepted yet: any counter passes
        {&c745, "opened"},
        {&c745, "Replay"},
        {&c744, "Replay"},
        {&c1001, "opened"},
        {&c745, "Replay"},  // now outside the window
        {&c0, "Replay"},
        {&c_max_plus_one, "Replay"},
    };
    for (const auto& step : steps) EXPECT_EQ(link.open_error(*step.frame, ReplayMode::datagram), step.result);
    EXPECT_EQ(link.receive.highest(), 1001u);
    EXPECT_EQ(link.receive.seen_count(), 2u);  // 1000 and 1001
}

TEST(SealedFrame, DatagramModeToleratesLossAndReorder) {
    Link link;
    std::vector<Bytes> frames;
    for (int i = 0; i < 10; ++i) frames.push_back(link.seal(make_packet(KIND_PEER, "", Bytes(1, static_cast<std::uint8_t>(i)))));
    for (const int i : {3, 1, 2, 9, 0, 5}) EXPECT_EQ(link.open_error(frames[i], ReplayMode::datagram), "opened") << i;
    for (const int i : {3, 1, 9, 0}) EXPECT_EQ(link.open_error(frames[i], ReplayMode::datagram), "Replay") << i;

    // A forged datagram with a fresh counter changes neither the highest counter nor the seen set.
    Bytes forged = link.seal_at(5000, make_packet(KIND_PEER, "", Bytes(1, 0)));
    forged[40] ^= 0x01;
    EXPECT_EQ(link.open_error(forged, ReplayMode::datagram), "Authentication failed");
    EXPECT_EQ(link.receive.highest(), 9u);
    EXPECT_EQ(link.open_error(frames[4], ReplayMode::datagram), "opened");
}

TEST(SealedFrame, ThreeHundredDatagramsInARowKeepTwoHundredFiftySixSeen) {
    Link link;
    for (int i = 0; i < 300; ++i) {
        const Bytes frame = link.seal(make_packet(KIND_PEER, "", ByteView{}));
        ASSERT_EQ(link.open_error(frame, ReplayMode::datagram), "opened");
    }
    EXPECT_EQ(link.receive.seen_count(), 256u);
    EXPECT_EQ(link.receive.highest(), 299u);
}

}  // namespace
}  // namespace vexa::wire
