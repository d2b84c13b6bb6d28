// Every way a market answer can go wrong, served for real by the local room server's market folder
// and read by the real HTTP client: what each download and fetch answers, and what it leaves on disk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "download/download_artifact.hpp"
#include "download/download_texts.hpp"
#include "download/market_fetch.hpp"
#include "download/plugin_downloads.hpp"
#include "platform/curl_http_client.hpp"
#include "platform/temp_dir.hpp"
#include "platform/test_files.hpp"
#include "support/room_server.hpp"
#include "wire/sha256.hpp"

namespace vexa::download {
namespace {

namespace fs = std::filesystem;
using platform::file_content;
using platform::put_file;
using namespace std::chrono_literals;
using nlohmann::json;

// Hex SHA-256 of the given bytes; besides serving as the expected hash, it names the target and
// partial files as HASH plus ".exe" or ".part".
std::string hex_sha256(std::string_view bytes) { return wire::sha256_hex(wire::bytes_of(bytes)); }

// Deterministic 300000-byte content. The i / 251 term shifts the repeating i * 31 pattern every
// 251 bytes, so any two neighbouring 256-byte blocks differ.
const std::string FILE_BYTES = [] {
    std::string out(300000, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 31 + i / 251) % 256);
    return out;
}();
// Computed at static initialisation. It relies on FILE_BYTES being defined earlier in this
// translation unit, so it is already filled when hashed.
const std::string HASH = hex_sha256(FILE_BYTES);
// The stalling cases wait this long for what never comes.
constexpr std::chrono::milliseconds STALL_LIMIT = 3s;

// The market folder, the server and the HTTP client are created once per suite and shared by every
// test. Each test gets its own TempDir, and faults are cleared before each test.
class MarketFixture : public ::testing::Test {
protected:
    // Raw pointers are used because these objects outlive single tests; TearDownTestSuite releases
    // them.
    static void SetUpTestSuite() {
        market_ = new platform::TempDir();
        put_file(*market_ / "component.exe", FILE_BYTES);
        put_file(*market_ / "catalog.json", R"({"plugins":[]})");
        server_ = new testing::RoomServer({"--market", market_->path().string()});
        const std::string ca = server_->ca_file();
        // The lookup answers only SSL_CERT_FILE, with the server's CA file, so the client trusts
        // the test authority for https; every other name gets nullopt.
        auto made = platform::make_curl_http_client(platform::curl_http_options(
            15s, [ca](const char* name) -> std::optional<std::string> {
                if (std::string_view(name) == "SSL_CERT_FILE") return ca;
                return std::nullopt;
            }));
        // ASSERT_TRUE in a void function returns early, which leaves http_ null for the tests that
        // follow.
        ASSERT_TRUE(made) << made.error();
        // The raw pointer is read before the shared_ptr is moved into held_. held_ keeps the
        // client alive, while tests dereference http_.
        http_ = std::move(*made).get();
        held_ = std::move(*made);
    }
    // The server is deleted before the folder it serves, and the client last.
    static void TearDownTestSuite() {
        delete server_;
        delete market_;
        held_.reset();
    }
    // Faults set by an earlier test or case would otherwise still apply.
    void SetUp() override { server_->reset_faults(); }

    static std::string url(std::string_view file = "component.exe", const char* scheme = "http") {
        const char* listener = std::string_view(scheme) == "https" ? "https" : "http";
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(server_->port(listener)) + "/plugins/" +
               std::string(file);
    }
    // The market requests made since `mark`, their Range fields (null when absent). The server
    // reports on its own channel, which may lag behind its answers: a request for a marker file
    // goes last, and everything before its report is what the client asked for.
    static std::vector<json> ranges_since(std::size_t mark) {
        // Each call uses a new marker name, so a report left by an earlier marker cannot end the
        // wait. The fetch's result is ignored; it exists only to make the server report a request.
        const std::string marker = "marker-" + std::to_string(++markers_);
        market_fetch(*http_, {url(marker), 1, FETCH_TIMEOUT});
        // Waits up to 30s for the marker's report among the events at or after `mark`.
        const bool seen = server_->wait_for({{"event", "market"}, {"path", marker}}, mark, 30s).has_value();
        EXPECT_TRUE(seen) << "the server reported no request for " << marker;
        std::vector<json> out;
        // Reports come in request order; those after the marker are not counted.
        for (const auto& e : server_->matching({{"event", "market"}}, mark)) {
            if (e.at("path") == marker) break;
            out.push_back(e.at("range"));
        }
        return out;
    }

    // dir_ is declared before target_ and partial_, so their initialisers can already use it.
    platform::TempDir dir_;
    fs::path target_ = dir_ / "components" / (HASH + ".exe");
    fs::path partial_ = dir_ / "components" / (HASH + ".part");
    base::RecordingEventSink events_;

    // By default the helper expects the whole file's hash and size, caps the download at
    // MAX_COMPONENT_SIZE, and writes to target_. The stall cases pass a shorter limit.
    std::expected<void, std::string> download(std::string_view address, std::string_view sha256 = HASH,
                                              std::uint64_t size = FILE_BYTES.size(),
                                              std::chrono::milliseconds limit = DOWNLOAD_TIMEOUT) {
        DownloadServices services{*http_, events_, platform::steady_clock()};
        services.time_limit = limit;
        return download_artifact(services, address, sha256, size, MAX_COMPONENT_SIZE, target_);
    }

    static inline platform::TempDir* market_ = nullptr;
    static inline testing::RoomServer* server_ = nullptr;
    static inline platform::HttpClient* http_ = nullptr;
    static inline std::shared_ptr<platform::HttpClient> held_;
    static inline int markers_ = 0;
};

// The server cuts the body after 100000 bytes. The first download keeps exactly those bytes in the
// partial file. The second sends Range bytes=100000-, gets 206, and leaves no partial. The first
// request carries no Range (null) and asks for identity encoding.
TEST_F(MarketFixture, InterruptedDownloadResumesToTheSameBytes) {
    const auto mark = server_->mark();
    server_->set_faults({{"market", {{"cutAfter", 100000}}}});
    EXPECT_EQ(download(url()).error(), text::INTERRUPTED);
    EXPECT_EQ(file_content(partial_), FILE_BYTES.substr(0, 100000));
    server_->reset_faults();
    ASSERT_TRUE(download(url()));
    EXPECT_EQ(file_content(target_), FILE_BYTES);
    EXPECT_FALSE(fs::exists(partial_));
    EXPECT_EQ(ranges_since(mark), (std::vector<json>{nullptr, "bytes=100000-"}));
    const auto requests = server_->matching({{"event", "market"}, {"path", "component.exe"}}, mark);
    EXPECT_EQ(requests.at(0).at("acceptEncoding"), "identity");
    EXPECT_EQ(requests.at(1).at("status"), 206);

    // Done once, used from then on without a request.
    const auto again = server_->mark();
    // With the target already in place, the download succeeds without any market request, yet it
    // still pushes one pluginDownload event.
    events_.clear();
    ASSERT_TRUE(download(url()));
    EXPECT_TRUE(ranges_since(again).empty());
    EXPECT_EQ(events_.of_type("pluginDownload").size(), 1u);
}

// Each case starts from an empty components folder, optionally holding the first 1000 bytes. It
// checks the result, what remains in the partial file, and the Range fields that were sent.
TEST_F(MarketFixture, EachAnswerShapeLeavesWhatTheNextCallNeeds) {
    const std::string held = FILE_BYTES.substr(0, 1000);
    // Builds the expected message for status failures around the status line the server sent.
    const auto failed = [](const char* line) { return std::string("插件下载失败：") + line + "，重试可继续"; };
    struct Case {
        const char* name;
        json rule;
        std::optional<std::string> partial_before;
        std::string expected_error;  // empty: success, the target holds the file
        std::optional<std::string> partial_after;
        std::vector<json> ranges;
    };
    // Cases with held bytes send bytes=1000-, and cases without send no Range (null). Status
    // failures and SIZE_MISMATCH keep the 1000 held bytes. The range, length and hash failures,
    // and every success, leave no partial file.
    const Case cases[] = {
        {"200 to a Range starts over", {{"range", "ignore"}}, held, "", {}, {"bytes=1000-"}},
        {"gzip header over raw bytes is not decoded", {{"gzipHeader", true}}, {}, "", {}, {nullptr}},
        {"wrong content-range", {{"contentRange", "bytes 1000-299999/300001"}}, held, std::string(text::RANGE_INVALID), {},
         {"bytes=1000-"}},
        {"no content-range", {{"contentRange", false}}, held, std::string(text::RANGE_INVALID), {}, {"bytes=1000-"}},
        {"404", {{"status", 404}}, held, failed("404 Not Found"), held, {"bytes=1000-"}},
        {"500", {{"status", 500}}, held, failed("500 Internal Server Error"), held, {"bytes=1000-"}},
        {"a status with no phrase", {{"status", 599}}, held, failed("599 <unknown status code>"), held, {"bytes=1000-"}},
        {"redirect is not followed", {{"status", 302}, {"location", "/plugins/catalog.json"}}, held, failed("302 Found"),
         held, {"bytes=1000-"}},
        {"declared length above the missing bytes", {{"lengthDelta", 1}}, held, std::string(text::SIZE_MISMATCH), held,
         {"bytes=1000-"}},
        {"body longer than declared", {{"chunked", true}, {"extraBytes", 1}}, {}, std::string(text::TOO_LONG), {},
         {nullptr}},
        {"other bytes than declared", {{"bodyBase64", "AAAA"}, {"extraBytes", 299997}}, {},
         std::string(text::HASH_MISMATCH), {}, {nullptr}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's target as well as its partial. A present target would
        // otherwise be used without any request.
        fs::remove_all(dir_.path() / "components");
        if (c.partial_before) put_file(partial_, *c.partial_before);
        server_->set_faults({{"market", c.rule}});
        const auto mark = server_->mark();
        const auto result = download(url());
        if (c.expected_error.empty()) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(file_content(target_), FILE_BYTES);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.expected_error);
            EXPECT_FALSE(fs::exists(target_));
        }
        // Compared as optionals: an empty expectation means the partial file must not exist.
        EXPECT_EQ(file_content(partial_), c.partial_after);
        EXPECT_EQ(ranges_since(mark), c.ranges);
    }
}

// The partial is named after the hash of a 300010-byte file and holds 300005 bytes, beyond the
// 300000 served. The resulting request bytes=300005- is answered 416, and the partial is kept
// unchanged.
TEST_F(MarketFixture, RangeBeyondTheServedFile) {
    // The market's file is shorter than the record declares: the bytes held already pass its end.
    const std::string longer = FILE_BYTES + "0123456789";
    const std::string held = longer.substr(0, 300005);
    // partial_ is reassigned inside the call. target_ then takes its name by swapping the
    // extension, so both carry the longer file's hash.
    put_file(partial_ = dir_ / "components" / (hex_sha256(longer) + ".part"), held);
    target_ = fs::path(partial_).replace_extension(".exe");
    EXPECT_EQ(download(url(), hex_sha256(longer), longer.size()).error(),
              "插件下载失败：416 Range Not Satisfiable，重试可继续");
    EXPECT_EQ(file_content(partial_), held);
}

TEST_F(MarketFixture, NoAnswerOrAnAnswerThatStops) {
    // With no response head within STALL_LIMIT, the result is CONNECT_FAILED and no partial file
    // is created.
    server_->set_faults({{"market", {{"stallHead", true}}}});
    EXPECT_EQ(download(url(), HASH, FILE_BYTES.size(), STALL_LIMIT).error(), text::CONNECT_FAILED);
    EXPECT_FALSE(fs::exists(partial_));

    // When the body stops after at most 50000 bytes, whatever arrived is kept as a prefix of the
    // file.
    server_->set_faults({{"market", {{"stallAfter", 50000}}}});
    EXPECT_EQ(download(url(), HASH, FILE_BYTES.size(), STALL_LIMIT).error(), text::INTERRUPTED);
    const auto kept = file_content(partial_);
    ASSERT_TRUE(kept.has_value());
    EXPECT_LE(kept->size(), 50000u);
    EXPECT_TRUE(FILE_BYTES.starts_with(*kept)) << "what was kept is the file's beginning";

    // Nobody listens: a port that was just free.
    const std::string closed = [] {
        // The server is started and destroyed inside the lambda, so its port is free again by the
        // time of the download. Only the http listener is started.
        testing::RoomServer gone({"--no-https"});
        return "http://127.0.0.1:" + std::to_string(gone.port("http")) + "/plugins/component.exe";
    }();
    EXPECT_EQ(download(closed).error(), text::CONNECT_FAILED);
}

TEST_F(MarketFixture, HttpsWithTheTestAuthority) {
    ASSERT_TRUE(download(url("component.exe", "https")));
    EXPECT_EQ(file_content(target_), FILE_BYTES);
}

TEST_F(MarketFixture, PackageTextMustBeUtf8) {
    // The declared hash and size 1 match the single byte "\xff", so the download itself passes.
    // Only the text check fails, and the package file is left on disk.
    server_->set_faults({{"market", {{"bodyBase64", "/w=="}}}});
    DownloadServices services{*http_, events_, platform::steady_clock()};
    const Artifact artifact{url("catalog.json"), hex_sha256("\xff"), 1};
    EXPECT_EQ(download_package(services, dir_.path(), artifact).error(), text::PACKAGE_TEXT_INVALID);
    EXPECT_EQ(file_content(dir_ / "packages" / (artifact.sha256 + ".json")), "\xff") << "the file stays";
}

// The limit is checked two ways: against a declared length, giving MARKET_ANSWER_INVALID, and
// against a chunked body with no length, giving FETCH_TOO_LARGE. A 204 succeeds with an empty
// body.
TEST_F(MarketFixture, MarketFetchOverTheWire) {
    struct Case {
        const char* name;
        json rule;
        std::uint64_t limit;
        std::optional<std::string> body;  // nothing: the error
        std::string_view error = {};
    };
    const std::string catalog = R"({"plugins":[]})";
    const Case cases[] = {
        {"whole file", nullptr, 100, catalog},
        {"limit of exactly the body", nullptr, catalog.size(), catalog},
        {"declared length above the limit", nullptr, catalog.size() - 1, {}, text::MARKET_ANSWER_INVALID},
        {"body above the limit, no length declared", {{"chunked", true}}, catalog.size() - 1, {}, text::FETCH_TOO_LARGE},
        {"404", {{"status", 404}}, 100, {}, text::MARKET_ANSWER_INVALID},
        {"302", {{"status", 302}, {"location", "/plugins/catalog.json"}}, 100, {}, text::MARKET_ANSWER_INVALID},
        {"204", {{"status", 204}}, 100, ""},
        {"not UTF-8", {{"bodyBase64", "/w=="}}, 100, {}, text::FETCH_NOT_UTF8},
        {"no head", {{"stallHead", true}}, 100, {}, text::MARKET_CONNECT_FAILED},
        {"body stops", {{"stallAfter", 3}}, 100, {}, text::FETCH_INTERRUPTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->set_faults({{"market", c.rule}});
        // Each case fetches catalog.json with the case's byte limit and STALL_LIMIT as its time
        // limit.
        const auto got = market_fetch(*http_, {url("catalog.json"), c.limit, STALL_LIMIT});
        if (c.body) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *c.body);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace vexa::download
