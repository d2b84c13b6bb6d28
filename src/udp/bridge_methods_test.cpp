/*
 * Runs each bridge call against a filled slot and an empty one side by side, using the fixture's
 * rig endpoint. It checks that argument errors come before the endpoint is asked. It also pins the
 * boundaries: a peer configuration of 8192 bytes versus 8193, a frame text of 100000 characters
 * versus 100001, and ports 1 to 65535.
 */
#include "udp/bridge_methods.hpp"

#include <gtest/gtest.h>

#include "udp/testing/peer_fixture.hpp"
#include "base/base64.hpp"
#include "wire/frame.hpp"

namespace vexa::udp {
namespace {

using json = nlohmann::json;

// Turns an answer into one comparable string: the JSON dump, or "error: " followed by the error
// text.
std::string answer_of(const MethodAnswer& answer) { return answer ? answer->dump() : "error: " + answer.error(); }

// A peer configuration with one candidate and a master key of 32 bytes, each 9. Passing a shorter
// peer_id makes it fail in open_peer only.
std::string config_text(std::string_view peer_id = "0123456789abcdef0123456789abcdef") {
    return json({{"peerId", peer_id},
                 {"context", "fedcba9876543210fedcba9876543210"},
                 {"master", base::encode_base64(wire::Bytes(32, 9))},
                 {"initiator", true},
                 {"candidates", json::array({{{"ip", "10.0.0.2"}, {"port", 5000}}})}})
        .dump();
}

// Fills with trailing spaces, which JSON parsing skips, to reach an exact byte count.
std::string padded_to(std::string text, std::size_t size) {
    text.resize(size, ' ');
    return text;
}

// One call's arguments and its answers with and without an endpoint in the slot.
struct MethodCase {
    json args;
    std::string with_endpoint;
    std::string without_endpoint;
};

class BridgeMethodsTest : public testing::RigFixture {
protected:
    template <typename Call>
    void expect_answers(const std::vector<MethodCase>& cases, Call call) {
        for (const auto& c : cases) {
            // The first 80 characters of the arguments label a failing case, which keeps the
            // 8193-byte cases readable.
            const std::string shown = c.args.dump().substr(0, 80);
            EXPECT_EQ(answer_of(call(slot, c.args)), c.with_endpoint) << shown;
            EXPECT_EQ(answer_of(call(empty_slot, c.args)), c.without_endpoint) << shown;
        }
    }

    UdpSlot empty_slot;
    UdpSlot slot;
    // Only slot gets the rig's endpoint, and empty_slot stays empty, so each case shows both
    // answers.
    void SetUp() override { slot.store(rig.shared()); }
};

TEST_F(BridgeMethodsTest, OpenPeerChecksItsArgumentBeforeTheEndpointIsAsked) {
    // The short peer id errors only with an endpoint, because without one the configuration is
    // dropped before open_peer could refuse it.
    expect_answers({
        {json::array(), "error: 参数无效", "error: 参数无效"},
        {json::array({5}), "error: 参数无效", "error: 参数无效"},
        {json::array({padded_to(config_text(), 8193)}), "error: Peer过大", "error: Peer过大"},
        {json::array({"[1,2]"}), "error: 参数格式无效", "error: 参数格式无效"},
        {json::array({config_text("0123")}), "error: Invalid peer", "true"},
        {json::array({padded_to(config_text(), 8192)}), "true", "true"},
    }, call_open_peer);
    // Only the 8192-byte case with the endpoint opened a peer, since the short-id configuration
    // failed.
    EXPECT_EQ(open_peers(), 1u);
}

TEST_F(BridgeMethodsTest, SendPeerDecodesTheFrameThenAsksTheEndpoint) {
    const std::string peer = "0123456789abcdef0123456789abcdef";
    const auto frame = wire::encode_frame(wire::make_packet(wire::KIND_PEER, "", wire::Bytes(3))).value();
    // The frame text's own checks are read_frame_text's; each answers before the endpoint is asked.
    expect_answers({
        {json::array(), "error: 参数无效", "error: 参数无效"},
        {json::array({peer}), "error: 参数无效", "error: 参数无效"},
        {json::array({1, base::encode_base64(frame)}), "error: 参数无效", "error: 参数无效"},
        {json::array({peer, std::string(100001, '!')}), "false", "false"},
        {json::array({peer, std::string(100000, '!')}), "error: 报文无效", "error: 报文无效"},
        {json::array({peer, base::encode_base64(wire::Bytes(frame.begin(), frame.end() - 1))}), "error: Truncated frame",
         "error: Truncated frame"},
        {json::array({peer, base::encode_base64(frame)}), "false", "false"},
    }, call_send_peer);
}

TEST_F(BridgeMethodsTest, UdpRegisterReadsTextsThenAPortFrom1To65535) {
    const std::string id = "0123456789abcdef0123456789abcdef";
    struct Case {
        json args;
        std::string error;
    };
    const Case cases[] = {
        {json::array({5, "t", 7000}), "参数无效"},
        {json::array({id}), "参数无效"},
        {json::array({id, "t"}), "UDP端口无效"},
        {json::array({id, "t", 0}), "UDP端口无效"},
        {json::array({id, "t", 65536}), "UDP端口无效"},
        {json::array({id, "t", 70.5}), "UDP端口无效"},
        {json::array({id, "t", -1}), "UDP端口无效"},
        {json::array({id, "t", "7000"}), "UDP端口无效"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_udp_register_args(c.args).error(), c.error) << c.args.dump();
    // A fourth argument after the port is ignored.
    const auto args = read_udp_register_args(json::array({id, "ticket", 65535, "ignored"})).value();
    EXPECT_EQ(args.port, 65535);
    EXPECT_EQ(answer_of(call_udp_register(args, "nowhere.example", nullptr)), "true");
    EXPECT_EQ(answer_of(call_udp_register(args, "nowhere.example", rig.shared())), "error: 地址解析失败");
    EXPECT_EQ(answer_of(call_udp_register(args, "192.0.2.1", rig.shared())), "true");
}

TEST_F(BridgeMethodsTest, ClosingAndShutdownWorkWithAndWithoutAnEndpoint) {
    ASSERT_EQ(answer_of(call_open_peer(slot, json::array({config_text()}))), "true");
    EXPECT_EQ(answer_of(call_close_peers(empty_slot)), "true");
    EXPECT_EQ(answer_of(call_close_peers(slot)), "true");
    EXPECT_EQ(open_peers(), 0u);

    ASSERT_EQ(answer_of(call_open_peer(slot, json::array({config_text()}))), "true");
    close_peers_in(slot);
    EXPECT_EQ(open_peers(), 0u);
    // Both clean-ups must simply return on a slot without an endpoint.
    close_peers_in(empty_slot);
    shutdown_udp(empty_slot);

    ASSERT_EQ(answer_of(call_open_peer(slot, json::array({config_text()}))), "true");
    shutdown_udp(slot);
    // Shutdown leaves the endpoint marked closed and no peer open.
    EXPECT_TRUE(rig.endpoint().closed());
    EXPECT_EQ(open_peers(), 0u);
}

}  // namespace
}  // namespace vexa::udp
