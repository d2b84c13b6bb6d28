// The server link against plain sockets measured in the same run, over loopback with an echo peer
// in this process:
//   round trips of sealed frames through the TCP link (page -> queue -> sealed write -> echo ->
//   sealed read -> "packet" event) beside a plain TCP echo of frames of the same size;
//   the same through the WebSocket link beside a plain WebSocket echo;
//   enqueue-to-wire latency on an idle TCP link (printed as p50 and p99).
// Both sides keep 64 frames in flight. The ratios are printed at the end, each the median of its
// repetitions (see ratio_reporter.hpp); absolute times are only context.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "network/link_state.hpp"
#include "platform/clock.hpp"
#include "base/event_sink.hpp"
#include "platform/random.hpp"
#include "ratio_reporter.hpp"
#include "wire/frame.hpp"
#include "wire/handshake.hpp"
#include "wire/key_schedule.hpp"
#include "wire/read_frame.hpp"
#include "wire/sealed_frame.hpp"
#include "wire/sha256.hpp"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using namespace vexa;
using namespace std::chrono_literals;

constexpr std::size_t WINDOW = 64;  // frames in flight, as many as the link's reliable queue holds
constexpr std::size_t BATCH = 256;  // round trips per benchmark iteration
constexpr std::array<std::size_t, 2> BODY_SIZES = {64, 1024};
constexpr auto token = asio::as_tuple(asio::use_awaitable);

wire::Packet frame_packet(std::size_t body) { return wire::make_packet(wire::KIND_PEER, "roomId:r\nto:x\n", wire::Bytes(body, 0x5A)); }

// When the echo peer read the frame numbered in its first body byte's run; for the latency run.
struct Arrivals {
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::int64_t> last_ns{0};
    void stamp() {
        last_ns = std::chrono::steady_clock::now().time_since_epoch().count();
        ++count;
    }
};

// --- echo peers -------------------------------------------------------------------------------

asio::awaitable<bool> write_all(tcp::socket& socket, wire::ByteView bytes) {
    auto [error, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), token);
    co_return !error;
}

// The server's side of the TCP link's handshake, then sealed echoes (pings answered with pongs).
asio::awaitable<void> serve_sealed(tcp::socket socket, Arrivals& arrivals) {
    auto& random = platform::system_random();
    const auto hello = co_await wire::read_frame(socket);
    if (!hello) co_return;
    const auto secret = wire::EphemeralSecret::generate(random);
    const auto spki = wire::p256_public_spki(secret);
    wire::Bytes body(wire::HANDSHAKE_RANDOM_LEN);
    random.fill(body);
    body.insert(body.end(), spki.begin(), spki.end());
    const auto server_hello = wire::encode_frame(wire::make_packet(wire::KIND_SERVER_HELLO, wire::ByteView{}, body)).value();
    if (!co_await write_all(socket, server_hello)) co_return;

    const auto identity = co_await wire::read_frame(socket);
    if (!identity) co_return;
    const wire::ByteView frame(*identity);
    const auto prefix = frame.first(wire::HEADER_LEN + 2 + wire::HANDSHAKE_SHARE_LEN);
    const auto share = frame.subspan(wire::HEADER_LEN + 2, wire::HANDSHAKE_SHARE_LEN);
    const auto client_key = wire::parse_p256_spki(share.subspan(wire::HANDSHAKE_RANDOM_LEN)).value();
    wire::SharedSecret shared{};
    if (!wire::p256_shared_x(secret, client_key, shared)) co_return;
    const auto salt = wire::sha256({wire::ByteView(body).first(wire::HANDSHAKE_RANDOM_LEN), share.first(wire::HANDSHAKE_RANDOM_LEN)});
    const auto transcript = wire::transcript_hash(*hello, server_hello, prefix);
    wire::Bytes info(wire::TCP_KEY_INFO.begin(), wire::TCP_KEY_INFO.end());
    info.insert(info.end(), transcript.begin(), transcript.end());
    auto cipher = wire::derive_session_cipher(shared, salt, info, false);
    cipher.receive.advance_to(1);  // counter 0 sealed the identity, which the echo does not read

    const auto reply = wire::encode_sealed_frame(cipher.send, wire::make_packet(wire::KIND_IDENTITY_REPLY, "ok:1\n", wire::bytes_of("{}")));
    if (!co_await write_all(socket, reply.value())) co_return;
    for (;;) {
        const auto sealed = co_await wire::read_frame(socket);
        if (!sealed) co_return;
        arrivals.stamp();
        auto packet = wire::open_sealed_frame(cipher.receive, *sealed, wire::ReplayMode::stream);
        if (!packet) co_return;
        if (packet->kind == wire::KIND_PING) packet->kind = wire::KIND_PONG;
        if (!co_await write_all(socket, wire::encode_sealed_frame(cipher.send, *packet).value())) co_return;
    }
}

asio::awaitable<void> serve_plain(tcp::socket socket) {
    for (;;) {
        const auto frame = co_await wire::read_frame(socket);
        if (!frame || !co_await write_all(socket, *frame)) co_return;
    }
}

// One binary message per frame: the identity is answered with a positive reply, pings with pongs,
// everything else is echoed.
asio::awaitable<void> serve_websocket(tcp::socket socket, Arrivals& arrivals) {
    websocket::stream<tcp::socket> ws(std::move(socket));
    if (auto [error] = co_await ws.async_accept(token); error) co_return;
    ws.binary(true);
    boost::beast::flat_buffer buffer;
    bool confirmed = false;
    for (;;) {
        buffer.clear();
        if (auto [error, n] = co_await ws.async_read(buffer, token); error) co_return;
        arrivals.stamp();
        const auto* data = static_cast<const std::uint8_t*>(buffer.cdata().data());
        wire::Bytes message(data, data + buffer.size());
        if (!confirmed) {
            confirmed = true;
            message = wire::encode_frame(wire::make_packet(wire::KIND_IDENTITY_REPLY, "ok:1\n", wire::bytes_of("{}"))).value();
        } else if (message.size() > wire::OFFSET_KIND && message[wire::OFFSET_KIND] == wire::KIND_PING) {
            message[wire::OFFSET_KIND] = wire::KIND_PONG;
        }
        if (auto [error, n] = co_await ws.async_write(asio::buffer(message), token); error) co_return;
    }
}

enum class Peer { sealed, plain, websocket };

// An echo server on its own thread; every accepted connection is served by `peer`.
class EchoServer {
public:
    explicit EchoServer(Peer peer) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        asio::co_spawn(io_, accept(peer), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~EchoServer() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    Arrivals arrivals;

private:
    asio::awaitable<void> accept(Peer peer) {
        for (;;) {
            auto [error, socket] = co_await acceptor_.async_accept(token);
            if (error) co_return;
            socket.set_option(tcp::no_delay(true));
            if (peer == Peer::sealed) asio::co_spawn(io_, serve_sealed(std::move(socket), arrivals), asio::detached);
            if (peer == Peer::plain) asio::co_spawn(io_, serve_plain(std::move(socket)), asio::detached);
            if (peer == Peer::websocket) asio::co_spawn(io_, serve_websocket(std::move(socket), arrivals), asio::detached);
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// --- the link as the shell runs it ------------------------------------------------------------

class CountingSink final : public base::EventSink {
public:
    void push(const nlohmann::json& event) override {
        if (event.value("type", "") == "packet") {
            packets.fetch_add(1, std::memory_order_release);
        } else if (event.value("type", "") == "closed") {
            std::fprintf(stderr, "link closed: %s\n", event.at("reason").get<std::string>().c_str());
            closed = true;
        }
    }
    std::atomic<std::uint64_t> packets{0};
    std::atomic<bool> closed{false};
};

class RunningLink {
public:
    RunningLink(std::uint16_t port, const char* transport) {
        link_ = std::make_shared<network::LinkState>(network::LinkServices{
            .io = io_.get_executor(), .blocking = pool_.get_executor(), .events = sink, .random = platform::system_random(),
            .clock = platform::steady_clock()});
        thread_ = std::thread([this] { io_.run(); });
        network::start_link(link_, {"127.0.0.1", port, transport}, nlohmann::json::object());
        while (sink.packets == 0 && !sink.closed) std::this_thread::yield();  // the identity reply
    }
    ~RunningLink() {
        network::stop_link(*link_);
        work_.reset();
        io_.stop();
        thread_.join();
    }
    network::LinkState& link() { return *link_; }
    CountingSink sink;

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    asio::thread_pool pool_{1};
    std::shared_ptr<network::LinkState> link_;
    std::thread thread_;
};

// BATCH round trips with WINDOW frames in flight; false when the link ended.
bool link_round_trips(RunningLink& running, const wire::Packet& packet) {
    const std::uint64_t start = running.sink.packets.load(std::memory_order_acquire);
    std::uint64_t sent = 0;
    for (;;) {
        const std::uint64_t received = running.sink.packets.load(std::memory_order_acquire) - start;
        if (received >= BATCH) return true;
        if (running.sink.closed) return false;
        if (sent < BATCH && sent - received < WINDOW && network::enqueue_packet(running.link(), packet)) {
            ++sent;
        } else {
            std::this_thread::yield();
        }
    }
}

void link_echo(benchmark::State& state, const char* transport, Peer peer, std::size_t body) {
    EchoServer server(peer);
    RunningLink running(server.port(), transport);
    const wire::Packet packet = frame_packet(body);
    for (auto _ : state) {
        if (!link_round_trips(running, packet)) {
            state.SkipWithError("link ended");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * BATCH));
}

// --- plain baselines (blocking sockets on the benchmark thread) -------------------------------

void read_plain_frame(tcp::socket& socket, wire::Bytes& buffer) {
    buffer.resize(wire::HEADER_LEN);
    asio::read(socket, asio::buffer(buffer));
    const auto total = wire::check_frame_header(buffer).value();
    buffer.resize(total);
    asio::read(socket, asio::buffer(buffer.data() + wire::HEADER_LEN, total - wire::HEADER_LEN));
}

void plain_tcp_echo(benchmark::State& state, std::size_t body) {
    EchoServer server(Peer::plain);
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    socket.set_option(tcp::no_delay(true));
    const auto frame = wire::encode_frame(frame_packet(body)).value();
    wire::Bytes buffer;
    for (auto _ : state) {
        for (std::size_t i = 0; i < WINDOW; ++i) asio::write(socket, asio::buffer(frame));
        for (std::size_t i = 0; i < BATCH; ++i) {
            read_plain_frame(socket, buffer);
            if (i + WINDOW < BATCH) asio::write(socket, asio::buffer(frame));
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * BATCH));
}

void plain_websocket_echo(benchmark::State& state, std::size_t body) {
    EchoServer server(Peer::websocket);
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()});
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1:" + std::to_string(server.port()), "/ws");
    ws.binary(true);
    const auto frame = wire::encode_frame(frame_packet(body)).value();
    boost::beast::flat_buffer buffer;
    ws.write(asio::buffer(frame));  // stands for the identity; answered with the reply
    ws.read(buffer);
    for (auto _ : state) {
        for (std::size_t i = 0; i < WINDOW; ++i) ws.write(asio::buffer(frame));
        for (std::size_t i = 0; i < BATCH; ++i) {
            buffer.clear();
            ws.read(buffer);
            if (i + WINDOW < BATCH) ws.write(asio::buffer(frame));
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * BATCH));
}

// --- latency ----------------------------------------------------------------------------------

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// One frame at a time on an idle link: from enqueue_packet to the echo peer's read of the frame.
// Each repetition reports its own p50 and p99 in microseconds.
void enqueue_to_wire(benchmark::State& state) {
    std::vector<double> latencies_us;
    EchoServer server(Peer::sealed);
    RunningLink running(server.port(), "TCP");
    const wire::Packet packet = frame_packet(64);
    for (auto _ : state) {
        const auto before = server.arrivals.count.load();
        const auto sent_at = std::chrono::steady_clock::now().time_since_epoch().count();
        if (!network::enqueue_packet(running.link(), packet)) {
            state.SkipWithError("queue refused");
            break;
        }
        while (server.arrivals.count.load() == before) {
        }
        latencies_us.push_back(static_cast<double>(server.arrivals.last_ns.load() - sent_at) / 1000.0);
        // Let the echo come back so that the next frame meets an idle link again.
        while (running.sink.packets.load() < server.arrivals.count.load()) std::this_thread::yield();
    }
    state.counters["p50_us"] = percentile(latencies_us, 0.50);
    state.counters["p99_us"] = percentile(latencies_us, 0.99);
}

// Equal work per iteration, so the time ratio plain / link is the link's share of the plain rate.
void print_ratios(const RatioReporter& reporter) {
    std::printf("\nRatios measured in this run (round trips per second, link / plain; target >= 0.5):\n");
    for (const std::size_t size : BODY_SIZES) {
        const auto s = std::to_string(size);
        reporter.print_ratio("TCP link round trips per second, " + s + " B bodies", "plain TCP echo",
                             "echo/plain_tcp/" + s, "echo/tcp_link/" + s, RatioTarget::at_least(0.5));
        reporter.print_ratio("WebSocket link round trips per second, " + s + " B bodies", "plain WebSocket echo",
                             "echo/plain_websocket/" + s, "echo/websocket_link/" + s, RatioTarget::at_least(0.5));
    }
    std::vector<double> p99_shares;
    for (const double p99_us : reporter.counter("latency/enqueue_to_wire/iterations:2000#p99_us")) {
        p99_shares.push_back(p99_us / 1000.0);
    }
    // The one figure with a fixed bound instead of a measured baseline.
    reporter.report("enqueue-to-wire latency p99, idle TCP link", "fixed 1 ms bound", RatioSpread::of(p99_shares),
                    RatioTarget::at_most(1));
}

}  // namespace

int main(int argc, char** argv) {
    for (const std::size_t size : BODY_SIZES) {
        const auto s = std::to_string(size);
        benchmark::RegisterBenchmark(("echo/plain_tcp/" + s).c_str(), plain_tcp_echo, size)->UseRealTime();
        benchmark::RegisterBenchmark(("echo/tcp_link/" + s).c_str(), link_echo, "TCP", Peer::sealed, size)->UseRealTime();
        benchmark::RegisterBenchmark(("echo/plain_websocket/" + s).c_str(), plain_websocket_echo, size)->UseRealTime();
        benchmark::RegisterBenchmark(("echo/websocket_link/" + s).c_str(), link_echo, "HTTP", Peer::websocket, size)
            ->UseRealTime();
    }
    benchmark::RegisterBenchmark("latency/enqueue_to_wire", enqueue_to_wire)->Iterations(2000)->UseRealTime();
    return run_benchmarks_with_ratios(argc, argv, print_ratios);
}
