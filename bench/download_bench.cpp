// Plugin services against baselines measured in the same run:
//   a 24 MiB download from the local room server's market folder over loopback (size, SHA-256,
//   flush, the check of the finished file and the move included) beside the same work done with
//   standard tools in one timed step: curl fetching the file into a file, sha256sum of that file,
//   and sync flushing it to disk;
//   verify_file on a 200 MiB file beside the sha256sum program on the same file;
//   secureWrite + secureRead of a 256 KiB save, with the share of it that is the bare write,
//   flush and move of the same number of bytes.
// The ratios are printed at the end, each the median of its repetitions, which take turns with
// their baseline's so that a change in the machine's load hits both sides; absolute times are
// only context.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "download/artifact.hpp"
#include "download/download_artifact.hpp"
#include "download/verify_file.hpp"
#include "extensions/secure_store.hpp"
#include "platform/atomic_file.hpp"
#include "platform/curl_http_client.hpp"
#include "platform/temp_dir.hpp"
#include "ratio_reporter.hpp"
#include "support/room_server.hpp"
#include "wire/sha256.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vexa;
using Clock = std::chrono::steady_clock;

constexpr std::size_t DOWNLOAD_BYTES = 24 * 1024 * 1024;
constexpr std::size_t VERIFY_BYTES = 200 * 1024 * 1024;
constexpr std::size_t SAVE_BYTES = 256 * 1024;

std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 4093) % 256);
    return out;
}

// Runs a program with its standard output into `out`; its exit status, or -1.
int run(const std::vector<std::string>& argv, const fs::path& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The market folder with one 24 MiB file, served by the local room server.
struct Market {
    platform::TempDir dir;
    std::string bytes = pattern(DOWNLOAD_BYTES);
    std::string sha256 = wire::sha256_hex(wire::bytes_of(bytes));
    std::unique_ptr<testing::RoomServer> server;
    std::shared_ptr<platform::HttpClient> http;
    std::string url;

    Market() {
        fs::create_directories(dir / "market");
        std::ofstream(dir / "market" / "big.bin", std::ios::binary) << bytes;
        server = std::make_unique<testing::RoomServer>(std::vector<std::string>{"--market", (dir / "market").string(), "--no-https"});
        url = "http://127.0.0.1:" + std::to_string(server->port("http")) + "/plugins/big.bin";
        http = platform::make_curl_http_client(platform::curl_http_options(std::chrono::seconds(60), [](const char*) {
                   return std::optional<std::string>();
               })).value();
        // The server's first answers are slower (its code warms up): neither side gets them.
        for (int i = 0; i < 3; ++i) {
            std::size_t got = 0;
            const platform::HttpReceiver count{{}, [&got](std::span<const std::uint8_t> chunk) {
                                                   got += chunk.size();
                                                   return platform::HttpFlow::proceed;
                                               }};
            if (!http->get({url, {}, std::nullopt}, count) || got != bytes.size()) throw std::runtime_error("market down");
        }
    }
    static Market& get() {
        static Market market;
        return market;
    }
};

void download_ours(benchmark::State& state) {
    auto& market = Market::get();
    base::RecordingEventSink events;
    const fs::path target = market.dir / "data" / "components" / (market.sha256 + ".exe");
    for (auto _ : state) {
        fs::remove_all(market.dir / "data");
        const auto start = Clock::now();
        const auto done = download::download_artifact({*market.http, events, platform::steady_clock()}, market.url,
                                                      market.sha256, market.bytes.size(), download::MAX_COMPONENT_SIZE,
                                                      target);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (!done) {
            state.SkipWithError(done.error().c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * DOWNLOAD_BYTES));
}

// curl into a file, sha256sum of it, and a flush of it to disk: what the download does, with the
// programs a user would reach for. Their start-up is part of the step, as it is of doing it by hand.
void download_tools(benchmark::State& state) {
    auto& market = Market::get();
    const fs::path target = market.dir / "curl.bin";
    const fs::path out = market.dir / "tools-out.txt";
    for (auto _ : state) {
        fs::remove(target);
        const auto start = Clock::now();
        const bool fetched =
            run({"curl", "--silent", "--fail", "--noproxy", "*", "--output", target.string(), market.url}, out) == 0;
        const bool summed = fetched && run({"sha256sum", target.string()}, out) == 0;
        const bool matched = summed && read_all(out).starts_with(market.sha256);
        const bool flushed = matched && run({"sync", target.string()}, out) == 0;
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (!flushed) {
            state.SkipWithError("curl, sha256sum or sync failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * DOWNLOAD_BYTES));
}

struct BigFile {
    platform::TempDir dir;
    fs::path path = dir / "big.bin";
    std::string sha256;
    BigFile() {
        const std::string bytes = pattern(VERIFY_BYTES);
        sha256 = wire::sha256_hex(wire::bytes_of(bytes));
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static BigFile& get() {
        static BigFile file;
        return file;
    }
};

void verify_ours(benchmark::State& state) {
    auto& file = BigFile::get();
    for (auto _ : state) {
        const auto start = Clock::now();
        const bool good = download::verify_file(file.path, file.sha256, VERIFY_BYTES);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (!good) {
            state.SkipWithError("verify_file refused the file");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * VERIFY_BYTES));
}

void verify_sha256sum(benchmark::State& state) {
    auto& file = BigFile::get();
    const fs::path out = file.dir / "sum.txt";
    for (auto _ : state) {
        const auto start = Clock::now();
        const int status = run({"sha256sum", file.path.string()}, out);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (status != 0 || !read_all(out).starts_with(file.sha256)) {
            state.SkipWithError("sha256sum failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * VERIFY_BYTES));
}

std::string save_text() { return R"({"board":")" + std::string(SAVE_BYTES - 12, 'x') + R"("})"; }

void save_round_trip(benchmark::State& state) {
    platform::TempDir dir;
    extensions::SecureStore store(dir.path(), extensions::SaveProtection(dir / "key" / "save.key", platform::system_random()));
    const std::string text = save_text();
    for (auto _ : state) {
        if (!extensions::secure_write(store, "bench", text)) {
            state.SkipWithError("write failed");
            break;
        }
        const auto back = extensions::secure_read(store, "bench");
        if (!back || *back != text) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SAVE_BYTES));
}

// The part of a save that is the disk: the same bytes written, flushed and moved into place.
void save_disk_share(benchmark::State& state) {
    platform::TempDir dir;
    const std::string bytes(SAVE_BYTES + 32, 'x');
    for (auto _ : state) {
        if (!platform::replace_file_through(dir / "bench.dpapi", dir / "bench.pending", bytes)) {
            state.SkipWithError("write failed");
            break;
        }
    }
}

void print_ratios(const RatioReporter& r) {
    std::printf("\nRatios (throughput of ours / of the baseline; above 1 is faster):\n");
    r.print_ratio("download 24 MiB, throughput of ours (size, SHA-256, flush, check, move)",
                  "curl into a file, sha256sum of it, sync of it", "download/tools/iterations:4",
                  "download/ours/iterations:4", RatioTarget::at_least(0.9));
    r.print_ratio("verify_file 200 MiB, throughput", "sha256sum of the same file", "verify/sha256sum/iterations:2",
                  "verify/ours/iterations:2", RatioTarget::at_least(0.9));
    std::printf("\nShare of a 256 KiB secureWrite + secureRead spent writing, flushing and moving the file:\n");
    r.print_ratio("256 KiB write, flush and move", "secureWrite + secureRead round trip", "save/disk_write_flush_move",
                  "save/write_then_read", RatioTarget::reported());
}

}  // namespace

int main(int argc, char** argv) {
    const auto paired = [](const char* name, void (*run)(benchmark::State&), int iterations) {
        benchmark::RegisterBenchmark(name, run)->UseManualTime()->Iterations(iterations)->Unit(benchmark::kMillisecond);
    };
    paired("download/ours", download_ours, 4);
    paired("download/tools", download_tools, 4);
    paired("verify/ours", verify_ours, 2);
    paired("verify/sha256sum", verify_sha256sum, 2);
    benchmark::RegisterBenchmark("save/write_then_read", save_round_trip)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("save/disk_write_flush_move", save_disk_share)->UseRealTime()->Unit(benchmark::kMicrosecond);
    return run_benchmarks_with_ratios(argc, argv, print_ratios);
}
