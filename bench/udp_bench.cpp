// Cost of the direct path against raw UDP measured in the same run:
//   seal + sendto + recvfrom + open + delivery (send_peer on one endpoint, a receive phase on the
//   other, the page event built) beside raw sendto + recvfrom of the same datagrams on two sockets,
//   for 64-byte and 1172-byte frames (92- and 1200-byte datagrams on the wire), 16 to a burst;
//   a receiver with 16 open peers beside one with 1;
//   send_peer-to-delivery latency with both "vexa-udp" threads running, beside a raw datagram's
//   trip to a thread blocked in recvfrom.
// Both endpoints of a pair share one virtual clock; between timed stretches the clock moves on and
// a keep-alive exchange refreshes the path, so readiness and the send budget never end a run.
// The ratios are printed at the end, each the median of its repetitions (see ratio_reporter.hpp);
// absolute times are only context.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ratio_reporter.hpp"
#include "udp/send_path.hpp"
#include "udp/testing/endpoint_rig.hpp"
#include "udp/testing/loopback_endpoint.hpp"
#include "udp/udp_loop.hpp"
#include "wire/frame.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vexa;
using namespace vexa::udp;

constexpr std::size_t FRAME_SIZES[] = {64, SINGLE_DATAGRAM_LIMIT};
// Datagrams per timed iteration: sent back to back, then received; the receive loop drains the
// socket, so its final empty receive is shared by the burst.
constexpr std::size_t BURST = 16;

// Counts peerPacket events and notes when the last one came; everything else is dropped.
class CountingSink final : public base::EventSink {
public:
    void push(const nlohmann::json& event) override {
        if (event.at("type") != "peerPacket") return;
        last_at_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        delivered_.fetch_add(1, std::memory_order_release);
    }
    std::uint64_t delivered() const { return delivered_.load(std::memory_order_acquire); }
    std::chrono::steady_clock::time_point last_at() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_at_.load()));
    }

private:
    std::atomic<std::uint64_t> delivered_{0};
    std::atomic<std::chrono::steady_clock::rep> last_at_{0};
};

struct Member {
    Member(const platform::Clock& clock, testing::FakeInterfaceAddresses& interfaces) {
        auto opened = testing::open_loopback_endpoint(clock, sink, interfaces);
        if (!opened) std::abort();
        endpoint = std::move(opened->endpoint);
        address = opened->address;
    }
    CountingSink sink;
    std::shared_ptr<UdpEndpoint> endpoint;
    SocketAddress address;
    std::optional<UdpLoop> loop;
};

// Two members on loopback, driven by hand on the benchmark's thread in virtual time.
class DrivenPair {
public:
    explicit DrivenPair(int receiver_peers = 1) : a(clock, interfaces), b(clock, interfaces) {
        pair = testing::peer_pair(a.address, b.address);
        if (!open_peer(*a.endpoint, pair.a) || !open_peer(*b.endpoint, pair.b)) std::abort();
        for (int i = 1; i < receiver_peers; ++i) {
            auto other = testing::peer_pair(a.address, b.address, "0123456789abcdef"[i]).b;
            if (!open_peer(*b.endpoint, other)) std::abort();
        }
        a.loop.emplace(*a.endpoint);
        b.loop.emplace(*b.endpoint);
        refresh();
        if (!send_peer(*a.endpoint, pair.a.peer_id, frame(64))) std::abort();
        deliver(1);
    }

    static wire::Packet frame(std::size_t size) {
        return wire::make_packet(wire::KIND_PEER, "", wire::Bytes(size - wire::HEADER_LEN, 0x5A));
    }

    // Two peer ticks with their probes answered: a fresh pong on each side's path, readiness
    // decided, and more than a budget window gone by.
    void refresh() {
        for (int tick = 0; tick < 2; ++tick) {
            clock.advance(PEER_TICK);
            for (int round = 0; round < 4; ++round) {
                a.loop->run_round();
                b.loop->run_round();
            }
        }
    }
    bool send(const wire::Packet& packet) { return send_peer(*a.endpoint, pair.a.peer_id, packet); }
    // Receives on B until `count` more frames reached its page.
    void deliver(std::uint64_t count) {
        const auto expected = b.sink.delivered() + count;
        while (b.sink.delivered() < expected) b.loop->receive_phase();
    }

    platform::FakeClock clock;
    testing::FakeInterfaceAddresses interfaces{std::vector{IpAddress::v4(192, 0, 2, 1)}};
    Member a;
    Member b;
    testing::PeerPair pair;
};

void direct_path(benchmark::State& state, std::size_t frame_size, int receiver_peers) {
    DrivenPair pair(receiver_peers);
    const wire::Packet packet = DrivenPair::frame(frame_size);
    // One burst less than the budget allows: the window may already hold a frame.
    const std::size_t bursts_per_window = PEER_BYTE_BUDGET / (frame_size * BURST) - 1;
    std::size_t in_window = 0;
    for (auto _ : state) {
        if (++in_window > bursts_per_window) {
            state.PauseTiming();
            pair.refresh();
            in_window = 1;
            state.ResumeTiming();
        }
        std::size_t sent = 0;
        while (sent < BURST && pair.send(packet)) ++sent;
        if (sent < BURST) {
            state.SkipWithError("send_peer refused");
            break;
        }
        pair.deliver(BURST);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * BURST));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BURST * frame_size));
}

struct RawSockets {
    RawSockets() {
        for (int* fd : {&from, &to}) {
            *fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in bound{};
            bound.sin_family = AF_INET;
            bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(*fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) std::abort();
        }
        socklen_t length = sizeof target;
        ::getsockname(to, reinterpret_cast<sockaddr*>(&target), &length);
    }
    ~RawSockets() {
        ::close(from);
        ::close(to);
    }
    int from = -1;
    int to = -1;
    sockaddr_in target{};
};

void raw_udp(benchmark::State& state, std::size_t frame_size) {
    RawSockets sockets;
    const std::size_t datagram_size = frame_size + wire::SEAL_OVERHEAD;
    const std::vector<std::uint8_t> out(datagram_size, 0x5A);
    std::vector<std::uint8_t> in(MAX_DATAGRAM + 1);
    for (auto _ : state) {
        for (std::size_t i = 0; i < BURST; ++i) {
            ::sendto(sockets.from, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&sockets.target),
                     sizeof sockets.target);
        }
        for (std::size_t i = 0; i < BURST; ++i) {
            sockaddr_storage source{};
            socklen_t length = sizeof source;
            while (::recvfrom(sockets.to, in.data(), in.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&source),
                              &length) < 0) {
            }
            benchmark::DoNotOptimize(in.data());
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * BURST));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BURST * frame_size));
}

double percentile(std::vector<double> samples, double share) {
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(share * static_cast<double>(samples.size())))];
}

// Each iteration is one 64-byte frame from send_peer to its page event on the other member, with
// both UDP threads running on the real clock. Frames go 1 to 6 ms apart at random, so that sends
// do not fall into step with the receiver's 5 ms sleep.
void threaded_latency(benchmark::State& state) {
    testing::FakeInterfaceAddresses interfaces{std::vector{IpAddress::v4(192, 0, 2, 1)}};
    Member a(platform::steady_clock(), interfaces);
    Member b(platform::steady_clock(), interfaces);
    const auto pair = testing::peer_pair(a.address, b.address);
    if (!open_peer(*a.endpoint, pair.a) || !open_peer(*b.endpoint, pair.b)) std::abort();
    auto thread_a = start_udp_thread(a.endpoint);
    auto thread_b = start_udp_thread(b.endpoint);
    const wire::Packet packet = DrivenPair::frame(64);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!send_peer(*a.endpoint, pair.a.peer_id, packet) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    std::vector<double> samples;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> spacing(1000, 6000);
    for (auto _ : state) {
        const auto before = b.sink.delivered();
        const auto sent_at = std::chrono::steady_clock::now();
        while (!send_peer(*a.endpoint, pair.a.peer_id, packet)) {
        }
        while (b.sink.delivered() == before) std::this_thread::yield();
        const double seconds = std::chrono::duration<double>(b.sink.last_at() - sent_at).count();
        samples.push_back(seconds * 1e6);
        state.SetIterationTime(seconds);
        std::this_thread::sleep_for(std::chrono::microseconds(spacing(random)));
    }
    a.endpoint->close();
    b.endpoint->close();
    if (thread_a) thread_a->wait_until_stopped(10s);
    if (thread_b) thread_b->wait_until_stopped(10s);
    state.counters["p50_us"] = percentile(samples, 0.50);
    state.counters["p99_us"] = percentile(samples, 0.99);
}

// A raw datagram's trip to a thread blocked in recvfrom; the baseline of the latency above.
void raw_latency(benchmark::State& state) {
    RawSockets sockets;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::chrono::steady_clock::rep> received_at{0};
    std::thread reader([&] {
        std::vector<std::uint8_t> in(MAX_DATAGRAM + 1);
        while (!stop.load()) {
            pollfd ready{sockets.to, POLLIN, 0};
            if (::poll(&ready, 1, 50) != 1) continue;
            if (::recv(sockets.to, in.data(), in.size(), 0) > 0) {
                received_at.store(std::chrono::steady_clock::now().time_since_epoch().count());
                received.fetch_add(1);
            }
        }
    });
    const std::vector<std::uint8_t> out(64 + wire::SEAL_OVERHEAD, 0x5A);
    std::vector<double> samples;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> spacing(1000, 6000);
    for (auto _ : state) {
        const auto before = received.load();
        const auto sent_at = std::chrono::steady_clock::now();
        ::sendto(sockets.from, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&sockets.target),
                 sizeof sockets.target);
        while (received.load() == before) std::this_thread::yield();
        const auto at = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(received_at.load()));
        const double seconds = std::chrono::duration<double>(at - sent_at).count();
        samples.push_back(seconds * 1e6);
        state.SetIterationTime(seconds);
        std::this_thread::sleep_for(std::chrono::microseconds(spacing(random)));
    }
    stop.store(true);
    reader.join();
    state.counters["p50_us"] = percentile(samples, 0.50);
    state.counters["p99_us"] = percentile(samples, 0.99);
}

// Each direct-path figure as a ratio to its baseline.
void print_ratios(const RatioReporter& r) {
    std::printf("\nRatios measured in this run:\n");
    // The larger frame may cost a little more: its seal, open and base64 grow with it.
    for (const std::size_t size : FRAME_SIZES) {
        const std::string s = std::to_string(size);
        r.print_ratio("cost per datagram, direct path, " + s + " B frame", "raw sendto+recvfrom", "direct_path/1_peer/" + s,
                      "raw_udp/" + s, RatioTarget::at_most(size == 64 ? 1.5 : 1.6));
    }
    r.print_ratio("cost per datagram, receiver with 16 peers (1172 B frame)", "receiver with 1 peer",
                  "direct_path/16_peers/" + std::to_string(SINGLE_DATAGRAM_LIMIT),
                  "direct_path/1_peer/" + std::to_string(SINGLE_DATAGRAM_LIMIT), RatioTarget::reported());
    const std::string direct = "latency/direct_path/iterations:1000#";
    const std::string raw = "latency/raw_udp/iterations:1000#";
    for (const std::string p : {"p50_us", "p99_us"}) {
        r.print_counter_ratio("latency " + p + ", send_peer to page event", "raw datagram to a blocked reader",
                              direct + p, raw + p, RatioTarget::reported());
        std::vector<double> shares;
        for (const double value : r.counter(direct + p)) shares.push_back(value / 5000.0);
        r.report("latency " + p + " of the direct path", "the 5 ms idle sleep", RatioSpread::of(shares),
                 RatioTarget::reported());
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (const std::size_t size : FRAME_SIZES) {
        const std::string s = std::to_string(size);
        benchmark::RegisterBenchmark(("raw_udp/" + s).c_str(), raw_udp, size);
        benchmark::RegisterBenchmark(("direct_path/1_peer/" + s).c_str(), direct_path, size, 1);
    }
    benchmark::RegisterBenchmark(("direct_path/16_peers/" + std::to_string(SINGLE_DATAGRAM_LIMIT)).c_str(), direct_path,
                                 SINGLE_DATAGRAM_LIMIT, 16);
    benchmark::RegisterBenchmark("latency/raw_udp", raw_latency)->UseManualTime()->Iterations(1000);
    benchmark::RegisterBenchmark("latency/direct_path", threaded_latency)->UseManualTime()->Iterations(1000);
    return run_benchmarks_with_ratios(argc, argv, print_ratios);
}
