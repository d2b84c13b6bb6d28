/*
 * Tests deliver_inbound and release_if_current on a LinkState whose single io_context also serves
 * as the blocking pool. Frames of every kind reach the recording sink as base64 of their encoded
 * frame, kind-64 frames are first offered to the component router, stale or unencodable frames
 * vanish, and only the current generation may report a link's end.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "network/link_state.hpp"
#include "base/event_sink.hpp"
#include "base/base64.hpp"
#include "wire/frame.hpp"

namespace vexa::network {
namespace {

class DeliverInboundTest : public ::testing::Test {
protected:
    // Replaces any earlier state, but the sink is shared, so event counts accumulate across the
    // states of one case.
    LinkState& link_with(ComponentRouter router) {
        link_ = std::make_unique<LinkState>(LinkServices{.io = io_.get_executor(), .blocking = io_.get_executor(),
                                                         .events = events, .random = platform::system_random(),
                                                         .clock = platform::steady_clock(),
                                                         .route_to_component = std::move(router)});
        return *link_;
    }

    boost::asio::io_context io_;
    base::RecordingEventSink events;
    std::unique_ptr<LinkState> link_;
};

const wire::Packet PEER_FRAME = wire::make_packet(wire::KIND_PEER, "roomId:r\nfrom:a\ntype:move\n", wire::bytes_of("{}"));
const wire::Packet PONG = wire::make_packet(wire::KIND_PONG, wire::ByteView{}, wire::bytes_of(R"({"pingId":"x"})"));

TEST_F(DeliverInboundTest, EveryKindReachesThePageAsItsPlainFrame) {
    auto& link = link_with({});
    deliver_inbound(link, link.current_generation(), PONG);
    deliver_inbound(link, link.current_generation(), PEER_FRAME);
    const auto pushed = events.events();
    ASSERT_EQ(pushed.size(), 2u);
    EXPECT_EQ(pushed[0], (nlohmann::json{{"data", base::encode_base64(wire::encode_frame(PONG).value())}, {"type", "packet"}}));
    // Checks the serialized key order: data comes before type.
    EXPECT_EQ(pushed[0].dump().substr(0, 8), R"({"data":)") << "keys in sorted order";
    EXPECT_EQ(pushed[1].at("data"), base::encode_base64(wire::encode_frame(PEER_FRAME).value()));
}

TEST_F(DeliverInboundTest, AComponentMayTakeKind64FramesOnly) {
    std::vector<std::uint8_t> offered;
    auto& link = link_with([&](const wire::Packet& packet) {
        offered.push_back(packet.kind);
        return true;
    });
    deliver_inbound(link, link.current_generation(), PEER_FRAME);
    deliver_inbound(link, link.current_generation(), PONG);
    // The pong is never offered, even though this router would take anything.
    EXPECT_EQ(offered, std::vector<std::uint8_t>{wire::KIND_PEER});
    ASSERT_EQ(events.events().size(), 1u) << "only the pong reaches the page";

    auto& declining = link_with([](const wire::Packet&) { return false; });
    deliver_inbound(declining, declining.current_generation(), PEER_FRAME);
    // A declining router lets the frame through to the page, joining the earlier pong event.
    EXPECT_EQ(events.events().size(), 2u);
}

TEST_F(DeliverInboundTest, FramesOfAStoppedLinkAndUnencodableFramesAreDropped) {
    bool offered = false;
    auto& link = link_with([&](const wire::Packet&) { return offered = true; });
    const auto stale = link.current_generation();
    // stop_link moves the generation on, so stale no longer matches the current one.
    stop_link(link);
    deliver_inbound(link, stale, PEER_FRAME);
    EXPECT_FALSE(offered) << "a stale frame is not even offered to the component";
    // A kind-0 frame with empty parts fails encode_frame, so it is dropped without an event.
    deliver_inbound(link, link.current_generation(), wire::make_packet(0, wire::ByteView{}, wire::ByteView{}));
    EXPECT_TRUE(events.events().empty());
}

TEST_F(DeliverInboundTest, TheEndIsReportedOnlyByTheCurrentGeneration) {
    auto& link = link_with({});
    const auto generation = link.current_generation();
    stop_link(link);
    // A generation taken before stop_link is refused; the one read after it may still release.
    EXPECT_FALSE(release_if_current(link, generation));
    EXPECT_TRUE(release_if_current(link, link.current_generation()));
}

}  // namespace
}  // namespace vexa::network
