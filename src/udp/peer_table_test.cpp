/*
 * Tests of PeerTable::open, close_all and usable_candidates, each test on a fresh table. The
 * helpers build configs whose peer id, context and master differ by small numbers, so a test can
 * choose whether two openings share key material. seal_some moves a send counter forward, so a
 * later opening can show whether that counter carried on. The tests cover refusals that leave the
 * table as it was, the same-context no-op, whole replacement, the cap of 16 peers and candidate
 * filtering. They also cover counters and replay state surviving close and replacement, and the
 * bound on kept states.
 */
#include "udp/peer_table.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "udp/testing/remote_peer.hpp"
#include "wire/sealed_frame.hpp"

namespace vexa::udp {
namespace {

const Instant T0{};  // as on a machine that has just booted

// A 32-digit lowercase hex id whose last two digits are n in hex, so n counts only modulo 256; for
// example 101 makes the id end in "65".
std::string hex_id(int n) {
    std::string id = "0123456789abcdef0123456789abcdef";
    id[31] = "0123456789abcdef"[n % 16];
    id[30] = "0123456789abcdef"[n / 16 % 16];
    return id;
}

// Base64 of `size` bytes that all equal `fill`; the default 32 bytes give a 44-character text
// ending in one padding character.
std::string master_of(std::uint8_t fill, std::size_t size = 32) { return base::encode_base64(wire::Bytes(size, fill)); }

// Two configs that differ only in peer id carry the same master, context and role, and so the same
// key material, which the duplicate-key test relies on.
Config config(int peer, int context = 0, std::uint8_t master = 1, bool initiator = true,
              std::vector<Candidate> candidates = {{"10.0.0.2", 4000}}) {
    return Config{.peer_id = hex_id(peer),
                  .context = hex_id(100 + context),
                  .master = master_of(master),
                  .initiator = initiator,
                  .candidates = std::move(candidates)};
}

// Uses up `n` counter values of a peer's send direction, as sending would.
void seal_some(Peer& peer, int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(wire::encode_sealed_frame(peer.cipher.send, wire::Packet{64, {}, {}}));
}

// Each case starts with a fresh table holding peer 9, so a size of 1 and no entry under the
// refused id show that the failed open neither added nor replaced anything.
TEST(PeerTable, RefusedConfigurationsLeaveTheTableAsItWas) {
    Config upper_peer = config(1);
    upper_peer.peer_id = "0123456789ABCDEF0123456789ABCDEF";
    Config many_candidates = config(1);
    // 25 candidates are refused, while 24 are accepted further down, which puts the limit between
    // the two.
    many_candidates.candidates.assign(25, Candidate{"10.0.0.2", 4000});
    Config unpadded_master = config(1);
    // Removing the last character leaves the 44-character text without its padding.
    unpadded_master.master.pop_back();
    Config short_master = config(1);
    short_master.master = master_of(1, 16);
    Config upper_context = config(1);
    upper_context.context = "FEDCBA9876543210FEDCBA9876543210";
    struct Case {
        Config config;
        const char* error;
    };
    const Case cases[] = {
        {upper_peer, "Invalid peer"},      {many_candidates, "Invalid peer"}, {unpadded_master, "Invalid key"},
        {short_master, "Invalid UDP key"}, {upper_context, "Invalid UDP key"},
    };
    for (const auto& c : cases) {
        PeerTable table;
        ASSERT_TRUE(table.open(config(9), T0));
        const auto opened = table.open(c.config, T0);
        ASSERT_FALSE(opened) << c.error;
        EXPECT_EQ(opened.error(), c.error);
        EXPECT_EQ(table.size(), 1u);
        EXPECT_EQ(table.find(c.config.peer_id), nullptr);
    }
}

// Reopening with another master, role and candidates, 5 s later, changes nothing: the key id,
// readiness, latency, the budget start at T0 and the single candidate on port 4000 all stay.
TEST(PeerTable, SameIdAndContextKeepsThePeerAsItIs) {
    PeerTable table;
    ASSERT_TRUE(table.open(config(1), T0));
    Peer& first = *table.find(hex_id(1));
    first.ready = true;
    first.latency = 12;
    const auto send_id = first.cipher.send.key_id();

    ASSERT_TRUE(table.open(config(1, 0, 7, false, {{"10.9.9.9", 1}}), T0 + std::chrono::seconds(5)));
    const Peer& again = *table.find(hex_id(1));
    EXPECT_EQ(again.cipher.send.key_id(), send_id);
    EXPECT_TRUE(again.ready);
    EXPECT_EQ(again.latency, 12);
    EXPECT_EQ(again.budget_start, T0);
    ASSERT_EQ(again.candidates.size(), 1u);
    EXPECT_EQ(again.candidates[0].port, 4000);
}

// Only the context differs, so the entry is rebuilt: it gets new keys, every path and probe field
// is reset, and budget_start comes from the second open's time.
TEST(PeerTable, NewContextReplacesThePeerWhole) {
    PeerTable table;
    ASSERT_TRUE(table.open(config(1, 0), T0));
    Peer& old = *table.find(hex_id(1));
    old.ready = true;
    old.path = SocketAddress{.ip = IpAddress::v4(10, 0, 0, 2), .port = 4000};
    old.last_pong = T0;
    old.probes.push_back(Probe{});
    old.probes_resolved = 9;
    old.latency = 5;
    const auto old_send_id = old.cipher.send.key_id();

    ASSERT_TRUE(table.open(config(1, 1), T0 + std::chrono::seconds(1)));
    const Peer& fresh = *table.find(hex_id(1));
    EXPECT_NE(fresh.cipher.send.key_id(), old_send_id);
    EXPECT_EQ(fresh.context, hex_id(101));
    EXPECT_FALSE(fresh.ready);
    EXPECT_FALSE(fresh.path);
    EXPECT_FALSE(fresh.last_pong);
    EXPECT_TRUE(fresh.probes.empty());
    EXPECT_EQ(fresh.probes_resolved, 0u);
    EXPECT_EQ(fresh.latency, 0);
    EXPECT_EQ(fresh.budget_start, T0 + std::chrono::seconds(1));
}

// Each of the 16 gets its own context and master byte, so none collides with another's key
// material; the 17th id is refused, but reopening id 3 with a new context replaces it in place and
// leaves 16.
TEST(PeerTable, SixteenPeersAtMostButAPresentOneMayBeReplaced) {
    PeerTable table;
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(table.open(config(i, i, static_cast<std::uint8_t>(i)), T0));
    EXPECT_EQ(table.open(config(16, 16, 16), T0).error(), "Too many peers");
    EXPECT_TRUE(table.open(config(3, 40, 40), T0));
    EXPECT_EQ(table.size(), 16u);
}

TEST(PeerTable, KeepsOnlyUsableCandidatesInTheirOrder) {
    const std::vector<Candidate> given = {
        {"0.0.0.0", 1},   {"224.0.0.1", 1}, {"239.255.255.250", 1}, {"::1", 1},         {"1.2.3", 1},
        {"01.2.3.4", 1},  {"1.2.3.4:5", 1}, {" 1.2.3.4", 1},        {"10.0.0.1", 0},    {"127.0.0.1", 9},
        {"255.255.255.255", 8}, {"0.1.2.3", 7}, {"127.0.0.1", 9},   {"223.255.255.255", 6}, {"240.0.0.1", 5},
    };
    auto port = [](std::uint16_t p, IpAddress ip) { return SocketAddress{.ip = ip, .port = p}; };
    const std::vector<SocketAddress> expected = {
        port(9, IpAddress::v4(127, 0, 0, 1)),       port(8, IpAddress::v4(255, 255, 255, 255)),
        port(7, IpAddress::v4(0, 1, 2, 3)),         port(9, IpAddress::v4(127, 0, 0, 1)),
        port(6, IpAddress::v4(223, 255, 255, 255)), port(5, IpAddress::v4(240, 0, 0, 1)),
    };
    EXPECT_EQ(usable_candidates(given), expected);

    PeerTable table;
    // Candidates that all turn out unusable do not make the open fail; the peer simply has none.
    ASSERT_TRUE(table.open(config(1, 0, 1, true, std::vector<Candidate>(24, Candidate{"::1", 1})), T0));
    EXPECT_TRUE(table.find(hex_id(1))->candidates.empty());
}

// A peer's send counter and receive replay state outlive close_all and replacement, and come back
// when the same material is opened again.
TEST(PeerTable, ReopenedKeyMaterialCarriesOnItsCountersAndReplayState) {
    PeerTable table;
    ASSERT_TRUE(table.open(config(1), T0));
    seal_some(*table.find(hex_id(1)), 5);
    // A datagram from the far side, accepted before the peer is closed.
    testing::RemotePeer remote(config(1));
    const auto datagram = remote.seal(wire::Packet{64, {}, {}});
    // Accepting this datagram records it in the receive side's replay state, so after reopening
    // the same bytes must be refused.
    ASSERT_TRUE(wire::open_sealed_frame(table.find(hex_id(1))->cipher.receive, datagram, wire::ReplayMode::datagram));
    table.close_all();
    EXPECT_TRUE(table.empty());
    table.close_all();  // closing an empty table is fine

    ASSERT_TRUE(table.open(config(1), T0));
    // Five seals before the close give counter 5 on the reopened keys, not 0.
    EXPECT_EQ(table.find(hex_id(1))->cipher.send.counter(), 5u);
    const auto replayed = wire::open_sealed_frame(table.find(hex_id(1))->cipher.receive, datagram, wire::ReplayMode::datagram);
    ASSERT_FALSE(replayed);
    EXPECT_EQ(replayed.error(), "Replay");
    // Reopening took the state back out of the kept list, which leaves the list empty.
    EXPECT_EQ(table.kept().size(), 0u);

    // Replaced by another context and later brought back: the first keys carry on too.
    seal_some(*table.find(hex_id(1)), 2);
    // Context 1 derives other keys, which start at 0; the replaced context-0 keys go to the kept
    // list with counter 7 (5 + 2) and return with it.
    ASSERT_TRUE(table.open(config(1, 1), T0));
    EXPECT_EQ(table.find(hex_id(1))->cipher.send.counter(), 0u);
    ASSERT_TRUE(table.open(config(1, 0), T0));
    EXPECT_EQ(table.find(hex_id(1))->cipher.send.counter(), 7u);
}

TEST(PeerTable, RefusesKeyMaterialThatAnotherPeerUsesOrUsedInTheOtherRole) {
    PeerTable table;
    ASSERT_TRUE(table.open(config(1, 0, 1, true), T0));
    // The same master, context and role under another member id.
    EXPECT_EQ(table.open(config(2, 0, 1, true), T0).error(), "Duplicate peer key");
    // The other role: this side would send with the key it receives with.
    EXPECT_EQ(table.open(config(2, 0, 1, false), T0).error(), "Duplicate peer key");
    table.close_all();
    // After the close, the kept state still records the role the material was used in, so the
    // other role stays refused while the same role is accepted.
    EXPECT_EQ(table.open(config(1, 0, 1, false), T0).error(), "Duplicate peer key");
    EXPECT_TRUE(table.open(config(1, 0, 1, true), T0));
}

// A context of its own for each session number.
Config session(int n, bool initiator = true) {
    Config c = config(1, 0, 1, initiator);
    // Writes n's eight lowest hex digits into the context's last eight, lowest digit last;
    // session(10) ends in "0000000a", so sessions differ only by context.
    for (int i = 0; i < 8; ++i) c.context[31 - i] = "0123456789abcdef"[(n >> (4 * i)) & 15];
    return c;
}

TEST(PeerTable, KeptStatesAreBoundedAndMaterialWhoseStateWasForgottenIsRefused) {
    PeerTable table;
    // Ten more sessions than the kept list can hold, each closed at counter 3, so the ten oldest
    // fall out.
    const int sessions = static_cast<int>(MAX_KEPT_PEER_STATES) + 10;
    for (int n = 0; n < sessions; ++n) {
        ASSERT_TRUE(table.open(session(n), T0)) << n;
        seal_some(*table.find(hex_id(1)), 3);
        table.close_all();
    }
    EXPECT_EQ(table.kept().size(), MAX_KEPT_PEER_STATES);

    // The ten kept longest ago are forgotten: opening them again would start their counters at 0,
    // so they are refused in either role. The rest carry on.
    for (int n = 0; n < 10; ++n) {
        EXPECT_EQ(table.open(session(n), T0).error(), "Duplicate peer key") << n;
        EXPECT_EQ(table.open(session(n, false), T0).error(), "Duplicate peer key") << n;
    }
    // Session 10 is the oldest one still kept, so it resumes at 3.
    ASSERT_TRUE(table.open(session(10), T0));
    EXPECT_EQ(table.find(hex_id(1))->cipher.send.counter(), 3u);
    // New material is still welcome.
    ASSERT_TRUE(table.open(session(sessions), T0));
    EXPECT_EQ(table.find(hex_id(1))->cipher.send.counter(), 0u);
}

}  // namespace
}  // namespace vexa::udp
