/*
 * Tests the connect, send and disconnect bridge calls on a link whose runtime never runs, so a
 * started link only queues work and never connects.
 */
#include "network/bridge.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/base64.hpp"
#include "wire/frame.hpp"

namespace vexa::network {
namespace {

using nlohmann::json;

class BridgeTest : public ::testing::Test {
protected:
    // The runtime never runs: a started link stays queued as a task and never connects.
    boost::asio::io_context io;
    base::RecordingEventSink events;
    // Built without a component route and with one executor for both the task work and the
    // blocking lookups.
    std::shared_ptr<LinkState> link = std::make_shared<LinkState>(
        LinkServices{.io = io.get_executor(), .blocking = io.get_executor(), .events = events,
                     .random = platform::system_random(), .clock = platform::steady_clock()});
};

// value() throws if the packet cannot be encoded, so a bad REQUEST fails the test loudly.
std::string frame_text(const wire::Packet& packet) { return base::encode_base64(wire::encode_frame(packet).value()); }

const wire::Packet REQUEST = wire::make_packet(wire::KIND_REQUEST, "op:101\nrequestId:a\n", wire::bytes_of("{}"));

TEST_F(BridgeTest, ConnectChecksItsArgumentThenStartsALink) {
    struct Case {
        json args;
        std::string error;
    };
    const Case cases[] = {
        {json::array(), "参数无效"},
        {json::array({json::object()}), "参数无效"},
        {json::array({42}), "参数无效"},
        {json::array({"not json"}), "参数格式无效"},
        {json::array({"{} x"}), "参数格式无效"},
        {json::array({"{\"a\":"}), "参数格式无效"},
        {json::array({"[1]"}), "身份无效"},
        {json::array({"\"text\""}), "身份无效"},
        {json::array({"null"}), "身份无效"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bridge_connect(link, c.args, {"h", 1, "TCP"}), std::unexpected(c.error)) << c.args.dump();
    }
    // enqueue_packet answers false while no link runs, which proves that none of the refused calls
    // started one.
    EXPECT_FALSE(enqueue_packet(*link, REQUEST)) << "no refused connect started a link";

    // Whitespace around the object is accepted, and arguments after the first are ignored.
    EXPECT_EQ(bridge_connect(link, json::array({" { } ", "ignored"}), {"h", 1, "TCP"}), json(true));
    EXPECT_TRUE(enqueue_packet(*link, REQUEST)) << "the started link has its queues";
    EXPECT_EQ(bridge_disconnect(*link), json(true));
    EXPECT_FALSE(enqueue_packet(*link, REQUEST));
    // Neither the start nor the stop pushed any page event.
    EXPECT_TRUE(events.events().empty());
}

TEST_F(BridgeTest, SendChecksItsArgumentThenTheFrameTextThenQueues) {
    // The frame text's own checks are read_frame_text's; these show that send passes them on.
    struct Case {
        json args;
        std::expected<json, std::string> answer;
    };
    const Case cases[] = {
        {json::array(), std::unexpected("参数无效")},
        {json::array({7}), std::unexpected("参数无效")},
        {json::array({"@@@"}), std::unexpected("报文无效")},
        {json::array({std::string(100001, '@')}), false},  // too long: not even decoded
        {json::array({std::string(100000, 'A')}), std::unexpected("Invalid frame header")},
        {json::array({frame_text(REQUEST)}), false},  // a good frame, but no link
    };
    for (const auto& c : cases) EXPECT_EQ(bridge_send(*link, c.args), c.answer) << c.args.dump().substr(0, 40);

    ASSERT_EQ(bridge_connect(link, json::array({"{}"}), {"h", 1, "TCP"}), json(true));
    EXPECT_EQ(bridge_send(*link, json::array({frame_text(REQUEST)})), json(true));
    // Stops the started link, which is left running otherwise.
    stop_link(*link);
}

}  // namespace
}  // namespace vexa::network
