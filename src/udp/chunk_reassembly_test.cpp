/*
 * Tests the reassembly rules, arrival order, expiry timing and the decimal parser. file() turns
 * control text into a parsed map and files a body of the given size, with every byte set to 1.
 * chunk_control builds the usual message, part and count lines.
 */
#include "udp/chunk_reassembly.hpp"

#include <gtest/gtest.h>

#include "udp/peer_payloads.hpp"
#include "wire/frame.hpp"

namespace vexa::udp {
namespace {

using namespace std::chrono_literals;

const Instant T0{};  // as on a machine that has just booted
const std::string ID_A(32, 'a');

// `now` defaults to T0, so parts filed without a time all share the same start.
std::optional<wire::Packet> file(PartialMessages& partials, std::string_view control, std::size_t body_size,
                                 Instant now = T0) {
    const wire::Bytes bytes(control.begin(), control.end());
    const auto parsed = wire::parse_control(bytes).value();
    return accept_chunk(partials, parsed, wire::Bytes(body_size, 1), now);
}

std::string chunk_control(std::string_view id, std::string_view part, std::string_view count) {
    return "transport:chunk\nmessage:" + std::string(id) + "\npart:" + std::string(part) + "\ncount:" +
           std::string(count) + "\n";
}

TEST(ChunkReassembly, DropsPartsThatBreakARuleAndLeavesOpenMessagesAsTheyWere) {
    struct Case {
        const char* what;
        std::string control;
        std::size_t body = 10;
        Instant at = T0 + 1s;
    };
    // The default arrival time is T0 + 1 s, inside the message's window, so each case fails only
    // for the rule it names; the 2001 ms case is 1 ms past the timeout.
    const Case cases[] = {
        {"count 0", chunk_control(ID_A, "0", "0")},
        {"count 33", chunk_control(std::string(32, 'b'), "0", "33")},
        {"part equal to count", chunk_control(std::string(32, 'b'), "2", "2")},
        {"body of 901 bytes", chunk_control(std::string(32, 'b'), "0", "2"), 901},
        {"upper-case message id", chunk_control(std::string(32, 'B'), "0", "2")},
        {"message id too short", chunk_control(std::string(31, 'b'), "0", "2")},
        {"part missing", "transport:chunk\nmessage:" + std::string(32, 'b') + "\ncount:2\n"},
        {"negative part", chunk_control(std::string(32, 'b'), "-0", "2")},
        {"lone plus", chunk_control(std::string(32, 'b'), "+", "2")},
        {"part above 2^64", chunk_control(std::string(32, 'b'), "18446744073709551616", "2")},
        {"count differs from the first part's", chunk_control(ID_A, "1", "4")},
        {"repeated part", chunk_control(ID_A, "0", "3")},
        {"message started more than 2 s ago", chunk_control(ID_A, "1", "3"), 10, T0 + 2001ms},
        {"a ninth message", chunk_control(std::string(32, '9'), "0", "2")},
    };
    // Each case starts from a fresh map holding ID_A (900 bytes in part 0 of 3) plus seven more
    // messages '1' to '7'. That makes eight entries, so "a ninth message" hits the cap, and
    // afterwards size, byte count and slot count must be unchanged.
    for (const auto& c : cases) {
        PartialMessages partials;
        ASSERT_FALSE(file(partials, chunk_control(ID_A, "0", "3"), 900));
        for (char id = '1'; id <= '7'; ++id) ASSERT_FALSE(file(partials, chunk_control(std::string(32, id), "0", "2"), 5));
        EXPECT_FALSE(file(partials, c.control, c.body, c.at)) << c.what;
        EXPECT_EQ(partials.size(), 8u) << c.what;
        EXPECT_EQ(partials.at(ID_A).received, 900u) << c.what;
        EXPECT_EQ(partials.at(ID_A).parts.size(), 3u) << c.what;
    }
}

TEST(ChunkReassembly, RebuildsInPartOrderWhateverTheArrival) {
    // The encoded frame needs three 900-byte slices, the last one shorter.
    const auto packet = wire::make_packet(wire::KIND_PEER, "k:v\n", wire::Bytes(2500, 0x33));
    const auto frame = wire::encode_frame(packet).value();
    PartialMessages partials;
    // Parts arrive as 2, 0, 1, so only the last call can return the rebuilt packet; `rebuilt`
    // keeps just that result.
    const int order[] = {2, 0, 1};
    std::optional<wire::Packet> rebuilt;
    for (const int i : order) {
        const auto slice = wire::ByteView(frame).subspan(i * 900, std::min<std::size_t>(900, frame.size() - i * 900));
        const auto chunk = make_chunk(ID_A, i, 3, slice);
        rebuilt = accept_chunk(partials, wire::parse_control(chunk.control).value(), chunk.body, T0 + 2s);
    }
    EXPECT_EQ(rebuilt, packet);
    EXPECT_TRUE(partials.empty());

    // "+" before a number is allowed; 2 s after the first part still takes parts.
    ASSERT_FALSE(file(partials, chunk_control(ID_A, "+0", "+2"), 1));
    // ID_A was opened at T0, so this part is exactly 2 s old; it is accepted because the age check
    // is strict. The two 1-byte bodies then complete a message that does not decode.
    EXPECT_FALSE(file(partials, chunk_control(ID_A, "1", "2"), 1, T0 + 2s)) << "two bytes are no frame";
    EXPECT_TRUE(partials.empty()) << "a complete message is removed even when it does not decode";
}

TEST(ChunkReassembly, ExpiresMessagesTwoSecondsOld) {
    PartialMessages partials;
    ASSERT_FALSE(file(partials, chunk_control(ID_A, "0", "2"), 1));
    // The second message starts 1 s later, so at T0 + 2 s only ID_A has reached its 2 s age and is
    // removed.
    ASSERT_FALSE(file(partials, chunk_control(std::string(32, 'b'), "0", "2"), 1, T0 + 1s));
    expire_partials(partials, T0 + 1999ms);
    EXPECT_EQ(partials.size(), 2u);
    expire_partials(partials, T0 + 2s);
    EXPECT_EQ(partials.size(), 1u);
    EXPECT_TRUE(partials.contains(std::string(32, 'b')));
}

// Digits only, with at most one leading plus; leading zeros are allowed, UINT64_MAX is the largest
// value, and one more overflows and fails.
TEST(DecimalU64, DigitsWithOneOptionalPlus) {
    EXPECT_EQ(parse_decimal_u64("0"), 0u);
    EXPECT_EQ(parse_decimal_u64("+31"), 31u);
    EXPECT_EQ(parse_decimal_u64("007"), 7u);
    EXPECT_EQ(parse_decimal_u64("18446744073709551615"), UINT64_MAX);
    for (const char* bad : {"", "+", "-", "++1", "1 ", " 1", "1a", "18446744073709551616", "-1"}) {
        EXPECT_FALSE(parse_decimal_u64(bad)) << bad;
    }
}

}  // namespace
}  // namespace vexa::udp
