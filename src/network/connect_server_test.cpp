#include "network/connect_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <latch>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/detached.hpp>

#include "network/link_texts.hpp"
#include "base/event_sink.hpp"

namespace vexa::network {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

const auto LOOPBACK = asio::ip::make_address("127.0.0.1");

// A loopback port with nothing listening on it.
std::uint16_t refusing_port(asio::io_context& io) {
    tcp::acceptor probe(io, {LOOPBACK, 0});
    return probe.local_endpoint().port();
}

// The failure's text, or "" with the peer's address when connected (no-delay checked).
asio::awaitable<void> attempt(const LinkServices& services, std::string host, std::uint16_t port, std::string& text,
                              tcp::endpoint& peer) {
    auto socket = co_await connect_server(services, host, port);
    if (!socket) {
        text = socket.error();
        co_return;
    }
    tcp::no_delay no_delay;
    socket->get_option(no_delay);
    EXPECT_TRUE(no_delay.value());
    peer = socket->remote_endpoint();
    text.clear();
}

class ConnectServerTest : public ::testing::Test {
protected:
    // Runs connect_server on a runtime of its own; the text of the failure, or "" when connected.
    // The limits are the program's unless a case is about one of them, so that a loaded machine
    // cannot run out of a limit the case does not expect.
    std::string connect(const std::string& host, std::uint16_t port, Resolver resolve = system_resolve,
                        LinkTimings timings = {}) {
        asio::io_context io;
        const LinkServices services{.io = io.get_executor(), .blocking = pool.get_executor(), .events = events,
                                    .random = platform::system_random(), .clock = platform::steady_clock(),
                                    .resolve = std::move(resolve), .timings = timings};
        std::string text = "not run";
        asio::co_spawn(io, attempt(services, host, port, text, connected_to), asio::detached);
        io.run();
        return text;
    }

    asio::thread_pool pool{1};
    base::RecordingEventSink events;
    asio::io_context server_io;
    tcp::acceptor listening{server_io, {LOOPBACK, 0}};
    tcp::endpoint connected_to;
};

TEST_F(ConnectServerTest, AnIpLiteralIsUsedAsItIs) {
    bool asked = false;
    const auto resolver = [&](const std::string&, std::uint16_t) {
        asked = true;
        return ResolveAnswer{};
    };
    EXPECT_EQ(connect("127.0.0.1", listening.local_endpoint().port(), resolver), "");
    EXPECT_FALSE(asked);
    EXPECT_EQ(connected_to, listening.local_endpoint());
}

TEST_F(ConnectServerTest, TheSystemResolverFindsLocalhost) {
    EXPECT_EQ(connect("localhost", listening.local_endpoint().port()), "");
}

TEST_F(ConnectServerTest, ResolutionFailuresHaveTheirOwnTexts) {
    struct Case {
        const char* name;
        Resolver resolve;
        std::string_view text;
    };
    const Case cases[] = {
        {"fails", [](const std::string&, std::uint16_t) { return ResolveAnswer{.failed = true, .endpoints = {}}; },
         link_text::resolve_failed},
        {"answers nothing", [](const std::string&, std::uint16_t) { return ResolveAnswer{}; }, link_text::resolve_empty},
    };
    for (const auto& c : cases) EXPECT_EQ(connect("room.test", 1, c.resolve), c.text) << c.name;

    // A resolver that answers only after the attempt gave up on it.
    auto answer = std::make_shared<std::latch>(1);
    const auto held = [answer](const std::string&, std::uint16_t) {
        answer->wait();
        return ResolveAnswer{};
    };
    EXPECT_EQ(connect("room.test", 1, held, {.resolve = 100ms}), link_text::resolve_timeout);
    answer->count_down();
}

TEST_F(ConnectServerTest, TriesTheAddressesInOrderAndReportsTheLastFailure) {
    const auto refused = refusing_port(server_io);
    const tcp::endpoint refusing{LOOPBACK, refused};
    const auto both = [&](const std::string&, std::uint16_t) {
        return ResolveAnswer{.failed = false, .endpoints = {refusing, listening.local_endpoint()}};
    };
    EXPECT_EQ(connect("room.test", 0, both), "");
    EXPECT_EQ(connected_to, listening.local_endpoint());

    const auto none = [&](const std::string&, std::uint16_t) {
        return ResolveAnswer{.failed = false, .endpoints = {refusing, refusing}};
    };
    EXPECT_EQ(connect("room.test", 0, none), link_text::connection_refused);
}

TEST_F(ConnectServerTest, AnAddressThatNeverAnswersEndsAtTheConnectLimit) {
    // A listener whose backlog is full drops further connection requests unanswered.
    tcp::acceptor full(server_io, {LOOPBACK, 0});
    full.listen(0);
    std::vector<int> fillers;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(full.local_endpoint().port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);  // in progress or done
        fillers.push_back(fd);
    }
    // The first filler's connection fills the queue once it is established.
    pollfd first{.fd = fillers.front(), .events = POLLOUT, .revents = 0};
    ASSERT_EQ(::poll(&first, 1, 10'000), 1);
    EXPECT_EQ(connect("127.0.0.1", full.local_endpoint().port(), system_resolve, {.connect = 200ms}),
              link_text::connect_timeout);
    for (const int fd : fillers) ::close(fd);
}

}  // namespace
}  // namespace vexa::network
