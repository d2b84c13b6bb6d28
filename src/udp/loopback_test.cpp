// Two endpoints in one process, each with its own real socket on loopback and its own "vexa-udp"
// thread, as two members' programs would run them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "udp/send_path.hpp"
#include "udp/testing/endpoint_rig.hpp"
#include "udp/testing/loopback_endpoint.hpp"
#include "udp/testing/remote_peer.hpp"
#include "udp/udp_loop.hpp"
#include "base/base64.hpp"
#include "wire/frame.hpp"

namespace vexa::udp {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Upper bound on every wait in these tests: readiness, frame arrival, send retries and the thread
// stopping.
constexpr auto PATIENCE = 20s;

// One member's program: a loopback endpoint that records its page events and sees a fixed
// interface list. Its thread runs only after start(), so the test opens peers first and starts the
// threads afterwards.
struct Member {
    Member() {
        auto opened = testing::open_loopback_endpoint(platform::steady_clock(), events, interfaces);
        EXPECT_TRUE(opened) << opened.error();
        endpoint = std::move(opened->endpoint);
        address = opened->address;
    }
    // The endpoint is closed before the thread is waited for; a started thread that has not
    // stopped within PATIENCE fails the test.
    ~Member() {
        endpoint->close();
        if (thread) {
            EXPECT_TRUE(thread->wait_until_stopped(PATIENCE));
        }
    }
    void start() {
        auto started = start_udp_thread(endpoint);
        ASSERT_TRUE(started) << started.error();
        thread.emplace(*started);
    }
    bool wait_for_ready() {
        return events.wait_for([](const json& e) { return e.at("type") == "peer" && e.at("ready") == true; }, PATIENCE);
    }
    // Peer packet events carry the frame as base64, so the expected frame is encoded the same way
    // and compared as text.
    bool wait_for_frame(const wire::Bytes& frame) {
        const std::string data = base::encode_base64(frame);
        return events.wait_for([&](const json& e) { return e.at("type") == "peerPacket" && e.at("data") == data; }, PATIENCE);
    }
    // Counts every peerPacket event recorded so far, of any content.
    std::size_t frames() const { return events.of_type("peerPacket").size(); }

    base::RecordingEventSink events;
    testing::FakeInterfaceAddresses interfaces{std::vector{IpAddress::v4(192, 0, 2, 1)}};
    std::shared_ptr<UdpEndpoint> endpoint;
    SocketAddress address;
    std::optional<UdpThreadHandle> thread;
};

bool send_soon(UdpEndpoint& endpoint, const std::string& peer_id, const wire::Packet& packet) {
    return testing::send_soon([&] { return send_peer(endpoint, peer_id, packet); }, PATIENCE);
}

void send_raw(const wire::Bytes& datagram, const SocketAddress& to) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(to.port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    ::close(fd);
}

// The size includes the header, so the body is size - HEADER_LEN bytes of `fill`; size must be at
// least HEADER_LEN, or the unsigned subtraction wraps.
wire::Packet frame_of_size(std::size_t size, std::uint8_t fill) {
    return wire::make_packet(wire::KIND_PEER, "", wire::Bytes(size - wire::HEADER_LEN, fill));
}

// Both members open each other before their threads start, and each waits for its peer to report
// ready before any frame is sent.
TEST(Loopback, TwoMembersExchangeFramesOfEverySizeAndRefuseForgedDatagrams) {
    Member a;
    Member b;
    const auto pair = testing::peer_pair(a.address, b.address);
    ASSERT_TRUE(open_peer(*a.endpoint, pair.a));
    ASSERT_TRUE(open_peer(*b.endpoint, pair.b));
    a.start();
    b.start();
    ASSERT_TRUE(a.wait_for_ready());
    ASSERT_TRUE(b.wait_for_ready());

    std::uint8_t fill = 0;
    // The sizes are the smallest frame with one body byte, SINGLE_DATAGRAM_LIMIT, one byte past
    // it, and MAX_DIRECT_FRAME. Every frame gets its own fill byte, so a frame from A cannot be
    // taken for one from B.
    for (const std::size_t size : {wire::HEADER_LEN + 1, SINGLE_DATAGRAM_LIMIT, SINGLE_DATAGRAM_LIMIT + 1, MAX_DIRECT_FRAME}) {
        const auto from_a = frame_of_size(size, ++fill);
        const auto from_b = frame_of_size(size, ++fill);
        ASSERT_TRUE(send_soon(*a.endpoint, pair.a.peer_id, from_a)) << size;
        ASSERT_TRUE(send_soon(*b.endpoint, pair.b.peer_id, from_b)) << size;
        EXPECT_TRUE(b.wait_for_frame(wire::encode_frame(from_a).value())) << size;
        EXPECT_TRUE(a.wait_for_frame(wire::encode_frame(from_b).value())) << size;
    }
    // One byte over MAX_DIRECT_FRAME (28800) is refused at once by send_peer; the direction that
    // was fine up to that size fails here.
    EXPECT_FALSE(send_peer(*a.endpoint, pair.a.peer_id, frame_of_size(MAX_DIRECT_FRAME + 1, 1)));

    // Datagrams written with A's keys far ahead of A's own counter, sent to B from a stranger's socket.
    testing::RemotePeer forger(pair.b);
    // Starting the counter at 1,000,000 puts these datagrams past anything A really sent, so the
    // genuine one is new to B's replay window and is accepted.
    forger.send().advance_to(1'000'000);
    const auto genuine = forger.seal(frame_of_size(50, 0xA1));
    auto tampered = forger.seal(frame_of_size(50, 0xA2));
    // One flipped bit at offset 30, inside the sealed datagram, is expected to fail
    // authentication.
    tampered[30] ^= 0x01;
    const auto oversized = forger.seal(frame_of_size(MAX_DATAGRAM - wire::SEAL_OVERHEAD + 1, 0xA3));
    // A frame of 1173 bytes plus the 28-byte SEAL_OVERHEAD gives 1201 bytes, one over
    // MAX_DATAGRAM.
    ASSERT_EQ(oversized.size(), MAX_DATAGRAM + 1);
    const auto marker = forger.seal(frame_of_size(60, 0xA4));

    const std::size_t before = b.frames();
    send_raw(genuine, b.address);
    // Waiting for the genuine frame first ensures it was accepted before its replay is sent.
    ASSERT_TRUE(b.wait_for_frame(wire::encode_frame(frame_of_size(50, 0xA1)).value()));
    // The genuine datagram is sent again as a replay, together with the tampered and oversized
    // ones; none of them may be delivered.
    for (const auto& refused : {genuine, tampered, oversized}) send_raw(refused, b.address);
    // The marker goes last, so waiting for it stands in for waiting for the three datagrams before
    // it to be refused.
    send_raw(marker, b.address);
    ASSERT_TRUE(b.wait_for_frame(wire::encode_frame(frame_of_size(60, 0xA4)).value()));
    // Exactly two frames are expected: the genuine one and the marker.
    EXPECT_EQ(b.frames(), before + 2) << "a replayed, tampered or oversized datagram got through";
}

}  // namespace
}  // namespace vexa::udp
