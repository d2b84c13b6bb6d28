/*
 * Tests download_artifact against a FakeHttpClient, a FakeClock and real files in a temporary
 * folder, with FailingFiles making one chosen file operation fail. Each case gets a fresh Rig,
 * places the partial and target files it needs, queues the fake answers in order and runs one
 * download. It then compares the answer text, the bytes left in the partial and target files, and
 * the Range field of every request made. Further tests change the partial file on disk mid-body,
 * put FIFOs in the way, reject bad records and addresses before any work, and trace the pacing of
 * progress events.
 */
#include "download/download_artifact.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "download/download_texts.hpp"
#include "platform/fake_http_client.hpp"
#include "platform/temp_dir.hpp"
#include "platform/test_files.hpp"
#include "wire/sha256.hpp"

namespace vexa::download {
namespace {

namespace fs = std::filesystem;
using platform::file_content;
using platform::put_file;
using namespace std::chrono_literals;
using platform::FakeHttpClient;
using platform::HttpHeader;

std::string hex_sha256(std::string_view bytes) { return wire::sha256_hex(wire::bytes_of(bytes)); }

// Builds deterministic bytes from (i * 7 + seed) % 251, so each value stays below 251 and seeds 0
// and 9 give two different files of the same length; byte 2, for example, is 14 with seed 0 and 23
// with seed 9.
std::string pattern(std::size_t size, char seed = 0) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + seed) % 251);
    return out;
}

// The one correct file of these tests: 1000 bytes whose hash and size every run asks for unless a
// case passes others.
const std::string FILE_BYTES = pattern(1000);
const std::string HASH = hex_sha256(FILE_BYTES);
constexpr std::uint64_t SIZE = 1000;
constexpr std::string_view URL = "http://market.test/plugins/p.json";

HttpHeader length(std::size_t n) { return {"Content-Length", std::to_string(n)}; }

// Real files, with one chosen operation failing.
class FailingFiles final : public DownloadFiles {
public:
    // op: "size_of", "create_directories", "remove", "rename", "open", "write", "finish"; `which`
    // narrows it to paths with that extension ("" for any).
    FailingFiles(std::string op, std::string which = "") : op_(std::move(op)), which_(std::move(which)) {}

    // Each override asks fails() first, so the chosen operation answers failure without touching
    // the disk, and every other operation passes through to the real files.
    std::optional<std::uint64_t> size_of(const fs::path& p) override {
        return fails("size_of", p) ? std::nullopt : real().size_of(p);
    }
    bool create_directories(const fs::path& p) override { return !fails("create_directories", p) && real().create_directories(p); }
    bool remove(const fs::path& p) override { return !fails("remove", p) && real().remove(p); }
    // A rename is matched on its destination, so "rename" with ".json" hits the move into the
    // target.
    bool rename(const fs::path& from, const fs::path& to) override { return !fails("rename", to) && real().rename(from, to); }
    std::unique_ptr<PartialFile> open_partial(const fs::path& p, bool append, unsigned mode) override {
        if (fails("open", p)) return nullptr;
        auto file = real().open_partial(p, append, mode);
        // Only the write and finish failures need a wrapper; a failed real open still answers
        // null, and the other operations get the real file back untouched.
        if (!file || (op_ != "write" && op_ != "finish")) return file;
        return std::make_unique<Failing>(std::move(file), op_);
    }

private:
    struct Failing final : PartialFile {
        Failing(std::unique_ptr<PartialFile> inner, std::string op) : inner(std::move(inner)), op(std::move(op)) {}
        // With "write" nothing reaches the disk, which is why that case leaves an empty partial
        // file rather than none.
        bool write(std::span<const std::uint8_t> bytes) override { return op != "write" && inner->write(bytes); }
        // The real flush and close run before the failure is reported, so the "finish" case leaves
        // every byte in the partial file and the follow-up run can move it without a request.
        bool finish() override { return inner->finish() && op != "finish"; }
        std::unique_ptr<PartialFile> inner;
        std::string op;
    };
    static DownloadFiles& real() { return system_download_files(); }
    bool fails(std::string_view op, const fs::path& p) const {
        // An empty `which` matches any path; otherwise only paths with that extension match:
        // ".part" for the partial file, ".json" for the target.
        return op == op_ && (which_.empty() || p.extension() == which_);
    }
    std::string op_, which_;
};

// One download's world: a fresh temporary folder, a fake HTTP client with its queued answers and
// recorded requests, recorded events, and a clock that moves only when a test advances it. Target
// and partial sit in a "packages" folder that the download itself must create.
struct Rig {
    platform::TempDir dir;
    fs::path target = dir / "packages" / (HASH + ".json");
    fs::path partial = dir / "packages" / (HASH + ".part");
    FakeHttpClient http;
    base::RecordingEventSink events;
    platform::FakeClock clock;

    // Builds the services with the default time limit, so every request is expected to carry
    // DOWNLOAD_TIMEOUT.
    std::expected<void, std::string> run(DownloadFiles& files = system_download_files(), std::string_view url = URL,
                                         std::string_view sha256 = HASH, std::uint64_t size = SIZE) {
        return download_artifact({http, events, clock, files}, url, sha256, size, MAX_SIZE, target);
    }
    // Collects the "received" values of the progress events in order, checking along the way that
    // each event names this file's hash and total.
    std::vector<std::uint64_t> progress() const {
        std::vector<std::uint64_t> out;
        for (const auto& e : events.of_type("pluginDownload")) {
            EXPECT_EQ(e.at("sha256"), HASH);
            EXPECT_EQ(e.at("total"), SIZE);
            out.push_back(e.at("received").get<std::uint64_t>());
        }
        return out;
    }
    // 24 MiB (24 × 1024 × 1024), the largest size a record may declare here; one above it is
    // rejected.
    static constexpr std::uint64_t MAX_SIZE = 25165824;
};

// Cuts the body into chunks of `step` bytes, the last one shorter: 1000 bytes at 300 give 300,
// 300, 300 and 100.
std::vector<std::string> pieces(std::string_view bytes, std::size_t step = 300) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < bytes.size(); at += step) out.emplace_back(bytes.substr(at, step));
    return out;
}

FakeHttpClient::Exchange whole_file() { return {FakeHttpClient::head(200, {length(SIZE)}), pieces(FILE_BYTES), false, {}}; }

// A 206 answer for bytes `from` to 999. For from = 400 the default is a Content-Range of "bytes
// 400-999/1000", a Content-Length of 600 and those 600 bytes. A case may pass a malformed
// Content-Range instead.
FakeHttpClient::Exchange rest_from(std::size_t from, std::string content_range = {}) {
    if (content_range.empty()) content_range = "bytes " + std::to_string(from) + "-999/1000";
    return {FakeHttpClient::head(206, {{"Content-Range", content_range}, length(SIZE - from)}),
            pieces(std::string_view(FILE_BYTES).substr(from)), false, {}};
}

// What a case leaves behind: the answer, the partial file, the target, and the requests' Range fields.
struct Expected {
    std::optional<std::string_view> error;   // nothing: success
    std::optional<std::string> partial;      // nothing: no partial file
    std::optional<std::string> target;       // nothing: no target file
    std::vector<std::optional<std::string>> ranges;  // one per request made
};

struct Case {
    const char* name;
    std::optional<std::string> partial_before;
    std::optional<std::string> target_before;
    std::vector<FakeHttpClient::Exchange> answers;
    Expected expected;
};

// The error text is compared exactly, and file contents are compared as optionals: an empty
// partial file ("") differs from no partial file.
void check_case(const Case& c, Rig& rig, const std::expected<void, std::string>& result) {
    if (c.expected.error) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), *c.expected.error);
    } else {
        ASSERT_TRUE(result.has_value()) << result.error();
    }
    EXPECT_EQ(file_content(rig.partial), c.expected.partial);
    EXPECT_EQ(file_content(rig.target), c.expected.target);
    std::vector<std::optional<std::string>> ranges;
    // A request without a Range field records nullopt. So {std::nullopt} means one request from
    // byte 0, and {} means no request at all.
    for (const auto& request : rig.http.requests()) {
        std::optional<std::string> range;
        for (const auto& h : request.headers)
            if (h.name == "Range") range = h.value;
        ranges.push_back(range);
    }
    EXPECT_EQ(ranges, c.expected.ranges);
}

TEST(DownloadArtifact, StartsResumesRestartsAndFailsAsEachAnswerDemands) {
    const std::string head400 = FILE_BYTES.substr(0, 400);
    const std::string wrong = pattern(1000, 9);
    const auto status = [](int code) { return FakeHttpClient::Exchange{FakeHttpClient::head(code), {}, false, {}}; };
    // A failing status yields the shared prefix, the status line as the answer gave it, then the
    // shared suffix; a status with no known phrase shows "<unknown status code>".
    const auto failed = [](const char* line) { return std::string("插件下载失败：") + line + "，重试可继续"; };
    const std::vector<std::string> texts = {failed("302 Found"), failed("416 Range Not Satisfiable"), failed("404 Not Found"),
             failed("599 <unknown status code>")};
    // A failed body keeps what reached the disk so a retry can resume: 600 bytes after a short
    // body, or 400 held plus 100 before a lost connection. A bad Content-Range, an overlong body
    // or a wrong hash leaves no partial file. Status failures and a declared-length mismatch keep
    // the partial as it was. A Content-Range must read exactly lowercase "bytes", one blank, and a
    // total of 1000.
    const std::vector<Case> cases = {
        {"fresh download", {}, {}, {whole_file()}, {{}, {}, FILE_BYTES, {std::nullopt}}},
        {"finished target used without a request", {}, FILE_BYTES, {}, {{}, {}, FILE_BYTES, {}}},
        {"complete partial moved into place without a request", FILE_BYTES, {}, {}, {{}, {}, FILE_BYTES, {}}},
        {"a wrong old target is replaced", {}, wrong, {whole_file()}, {{}, {}, FILE_BYTES, {std::nullopt}}},
        {"partial longer than declared starts over", FILE_BYTES + "x", {}, {whole_file()},
         {{}, {}, FILE_BYTES, {std::nullopt}}},
        {"complete partial with a wrong hash starts over", wrong, {}, {whole_file()}, {{}, {}, FILE_BYTES, {std::nullopt}}},
        {"resumes from the bytes held", head400, {}, {rest_from(400)}, {{}, {}, FILE_BYTES, {"bytes=400-"}}},
        {"206 to a request from byte 0", {}, {}, {rest_from(0)}, {{}, {}, FILE_BYTES, {std::nullopt}}},
        {"200 to a Range refills from byte 0", head400, {}, {whole_file()}, {{}, {}, FILE_BYTES, {"bytes=400-"}}},
        {"content-range with another total", head400, {}, {rest_from(400, "bytes 400-999/1001")},
         {text::RANGE_INVALID, {}, {}, {"bytes=400-"}}},
        {"content-range with * as total", head400, {}, {rest_from(400, "bytes 400-999/*")},
         {text::RANGE_INVALID, {}, {}, {"bytes=400-"}}},
        {"content-range with an extra blank", head400, {}, {rest_from(400, "bytes  400-999/1000")},
         {text::RANGE_INVALID, {}, {}, {"bytes=400-"}}},
        {"content-range in capitals", head400, {}, {rest_from(400, "Bytes 400-999/1000")},
         {text::RANGE_INVALID, {}, {}, {"bytes=400-"}}},
        {"206 without content-range", head400, {},
         {{FakeHttpClient::head(206, {length(600)}), {FILE_BYTES.substr(400)}, false, {}}},
         {text::RANGE_INVALID, {}, {}, {"bytes=400-"}}},
        {"302 is not followed", head400, {}, {status(302)}, {texts[0], head400, {}, {"bytes=400-"}}},
        {"416", head400, {}, {status(416)}, {texts[1], head400, {}, {"bytes=400-"}}},
        {"404", {}, {}, {status(404)}, {texts[2], {}, {}, {std::nullopt}}},
        {"status without a phrase", head400, {}, {status(599)}, {texts[3], head400, {}, {"bytes=400-"}}},
        {"declared length one above the missing bytes", head400, {},
         {{FakeHttpClient::head(206, {{"Content-Range", "bytes 400-999/1000"}, length(601)}), {}, false, {}}},
         {text::SIZE_MISMATCH, head400, {}, {"bytes=400-"}}},
        {"body one byte longer than declared", {}, {},
         {{FakeHttpClient::head(200), pieces(FILE_BYTES + "x"), false, {}}}, {text::TOO_LONG, {}, {}, {std::nullopt}}},
        {"body that stops short", {}, {}, {{FakeHttpClient::head(200), {FILE_BYTES.substr(0, 600)}, false, {}}},
         {text::INTERRUPTED, FILE_BYTES.substr(0, 600), {}, {std::nullopt}}},
        {"connection lost in the body", head400, {},
         {{FakeHttpClient::head(206, {{"Content-Range", "bytes 400-999/1000"}}), {FILE_BYTES.substr(400, 100)}, true, {}}},
         {text::INTERRUPTED, FILE_BYTES.substr(0, 500), {}, {"bytes=400-"}}},
        {"no answer", head400, {}, {{std::nullopt, {}, false, {}}}, {text::CONNECT_FAILED, head400, {}, {"bytes=400-"}}},
        {"finished file with a wrong hash", {}, {}, {{FakeHttpClient::head(200), {wrong}, false, {}}},
         {text::HASH_MISMATCH, {}, {}, {std::nullopt}}},
        {"wrong bytes held before a resume", wrong.substr(0, 400), {}, {rest_from(400)},
         {text::HASH_MISMATCH, {}, {}, {"bytes=400-"}}},
    };
    // Each case gets its own Rig, so no file or queued answer carries over into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (c.partial_before) put_file(rig.partial, *c.partial_before);
        if (c.target_before) put_file(rig.target, *c.target_before);
        for (const auto& answer : c.answers) rig.http.answer(answer);
        check_case(c, rig, rig.run());
    }
}

TEST(DownloadArtifact, FileOperationsThatFail) {
    const std::string wrong = pattern(1000, 9);
    struct FileCase {
        Case c;
        std::string op;
        std::string which;
    };
    // A folder that cannot be made stops everything before any request. A partial whose size
    // cannot be read counts as nothing held, so the download starts from byte 0 without a Range.
    // An unusable partial that cannot be removed stops before any request.
    const std::vector<FileCase> cases = {
        {{"folder cannot be made", {}, {}, {}, {text::FOLDER_FAILED, {}, {}, {}}}, "create_directories", ""},
        {{"unreadable partial counts as nothing held", FILE_BYTES.substr(0, 400), {}, {whole_file()},
          {{}, {}, FILE_BYTES, {std::nullopt}}},
         "size_of", ".part"},
        {{"old target in the way of a complete partial", FILE_BYTES, wrong, {}, {text::OLD_FILE_BUSY, FILE_BYTES, wrong, {}}},
         "remove", ".json"},
        {{"complete partial cannot be moved", FILE_BYTES, {}, {}, {text::FINISH_FAILED, FILE_BYTES, {}, {}}}, "rename", ""},
        {{"unusable partial cannot be reset", FILE_BYTES + "x", {}, {}, {text::RESET_FAILED, FILE_BYTES + "x", {}, {}}},
         "remove", ".part"},
        {{"partial cannot be opened", {}, {}, {whole_file()}, {text::WRITE_FAILED, {}, {}, {std::nullopt}}}, "open", ""},
        {{"partial cannot be written", {}, {}, {whole_file()}, {text::WRITE_FAILED, "", {}, {std::nullopt}}}, "write", ""},
        {{"partial cannot be flushed", {}, {}, {whole_file()}, {text::FLUSH_FAILED, FILE_BYTES, {}, {std::nullopt}}},
         "finish", ""},
        {{"old target in the way of a finished download", {}, wrong, {whole_file()},
          {text::OLD_FILE_BUSY, FILE_BYTES, wrong, {std::nullopt}}},
         "remove", ".json"},
        {{"finished download cannot be moved", {}, {}, {whole_file()}, {text::RENAME_FAILED, FILE_BYTES, {}, {std::nullopt}}},
         "rename", ""},
    };
    for (const auto& [c, op, which] : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (c.partial_before) put_file(rig.partial, *c.partial_before);
        if (c.target_before) put_file(rig.target, *c.target_before);
        for (const auto& answer : c.answers) rig.http.answer(answer);
        FailingFiles files(op, which);
        check_case(c, rig, rig.run(files));
        // Whatever stayed behind serves the next call.
        if (file_content(rig.partial) == FILE_BYTES) {
            const auto requests = rig.http.requests().size();
            ASSERT_TRUE(rig.run().has_value());
            EXPECT_EQ(file_content(rig.target), FILE_BYTES);
            // Requests are counted before the retry, so an unchanged count proves the retry sent
            // none.
            EXPECT_EQ(rig.http.requests().size(), requests) << "a complete partial needs no request";
        }
    }
}

// What the finished file is checked against is the disk, not the bytes as they went by: another
// program on the same folder, or a failing disk, may change the partial file meanwhile.
TEST(DownloadArtifact, APartialFileChangedOnDiskDuringTheBodyFailsItsCheck) {
    // Flips the lowest bit of byte 10 in place and leaves the length unchanged, so only the hash
    // check can notice.
    const auto flip_byte_10 = [](const fs::path& file) {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(10);
        const char c = static_cast<char>(f.get());
        f.seekp(10);
        f.put(static_cast<char>(c ^ 1));
    };
    struct Changed {
        const char* name;
        std::optional<std::string> partial_before;
        FakeHttpClient::Exchange answer;
        std::optional<std::string> range;
    };
    const Changed cases[] = {
        {"fresh download", {}, whole_file(), std::nullopt},
        {"resumed download, in the bytes held before", FILE_BYTES.substr(0, 400), rest_from(400), "bytes=400-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (c.partial_before) put_file(rig.partial, *c.partial_before);
        auto answer = c.answer;
        // Runs before the second chunk. In the fresh case, byte 10 was written with the first
        // 300-byte chunk; in the resumed case, it lies among the 400 bytes held before the
        // request.
        answer.before_chunk = [&](std::size_t i) {
            if (i == 1) flip_byte_10(rig.partial);
        };
        rig.http.answer(answer);
        // Both cases end in HASH_MISMATCH with no partial file left, even though every byte that
        // came over the network was right.
        check_case({c.name, {}, {}, {}, {text::HASH_MISMATCH, {}, {}, {c.range}}}, rig, rig.run());
    }
}

TEST(DownloadArtifact, AFifoInPlaceOfTheTargetIsNeverWaitedOnAndGetsReplaced) {
    Rig rig;
    rig.http.answer(whole_file());
    // by_itself must be true: the run finished with no reader opening the FIFO, and the move into
    // place replaced the FIFO with the finished file.
    const auto [by_itself, result] = platform::beside_a_fifo(rig.target, [&] { return rig.run(); });
    EXPECT_TRUE(by_itself);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(file_content(rig.target), FILE_BYTES);
}

TEST(DownloadArtifact, AFifoInPlaceOfThePartialFileIsNeverWaitedOn) {
    Rig rig;
    rig.http.answer(whole_file());
    // The partial file is opened without blocking and refused when it is not a regular file, so
    // the download stops with WRITE_FAILED before any target appears.
    const auto [by_itself, result] = platform::beside_a_fifo(rig.partial, [&] { return rig.run(); });
    EXPECT_TRUE(by_itself);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), text::WRITE_FAILED);
    EXPECT_FALSE(fs::exists(rig.target));
}

// Every bad input must fail with no request, no event and no "packages" folder, so validation
// comes before the folder is made or any progress is sent.
TEST(DownloadArtifact, RecordsAndAddressesAreCheckedBeforeAnythingHappens) {
    const std::string upper = [] {
        std::string h = HASH;
        for (auto& c : h)
            if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
        return h;
    }();
    struct Check {
        const char* name;
        std::string_view url;
        std::string sha256;
        std::uint64_t size;
        std::string_view error;
    };
    // The hash must be 64 lowercase hex digits, and the size must lie between 1 and MAX_SIZE.
    // Capitals, 63 digits, and a 64-character text starting with "../" all fail. The address must
    // be absolute http with a host and no user name or password; ftp, empty and relative addresses
    // fail.
    const Check checks[] = {
        {"size 0", URL, HASH, 0, text::MANIFEST_INVALID},
        {"size one above the limit", URL, HASH, Rig::MAX_SIZE + 1, text::MANIFEST_INVALID},
        {"hash in capitals", URL, upper, SIZE, text::MANIFEST_INVALID},
        {"hash of 63", URL, HASH.substr(1), SIZE, text::MANIFEST_INVALID},
        {"hash that would climb out", URL, "../" + HASH.substr(3), SIZE, text::MANIFEST_INVALID},
        {"user name", "http://user@market.test/p.json", HASH, SIZE, text::URL_INVALID},
        {"password", "http://:pw@market.test/p.json", HASH, SIZE, text::URL_INVALID},
        {"ftp", "ftp://market.test/p.json", HASH, SIZE, text::URL_INVALID},
        {"empty", "", HASH, SIZE, text::URL_INVALID},
        {"no host", "http:///", HASH, SIZE, text::URL_INVALID},
        {"relative", "/plugins/p.json", HASH, SIZE, text::URL_INVALID},
    };
    for (const auto& c : checks) {
        SCOPED_TRACE(c.name);
        Rig rig;
        const auto result = rig.run(system_download_files(), c.url, c.sha256, c.size);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_TRUE(rig.http.requests().empty());
        EXPECT_TRUE(rig.events.events().empty());
        EXPECT_FALSE(fs::exists(rig.dir / "packages"));
    }
}

TEST(DownloadArtifact, RequestGoesToTheCheckedAddressAsIsAndUndecoded) {
    Rig rig;
    rig.http.answer(whole_file());
    ASSERT_TRUE(rig.run(system_download_files(), "HTTP://Market.TEST:80/a b/../p.json#part"));
    const auto requests = rig.http.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url, "http://market.test/p.json");
    EXPECT_EQ(requests[0].time_limit, DOWNLOAD_TIMEOUT);
    ASSERT_EQ(requests[0].headers.size(), 1u);
    EXPECT_EQ(requests[0].headers[0].name, "Accept-Encoding");
    EXPECT_EQ(requests[0].headers[0].value, "identity");
}

TEST(DownloadArtifact, ProgressBeforeTheRequestAtMostEvery200msAndAtTheEnd) {
    Rig rig;
    // Milliseconds that pass before each of ten pieces of 100 bytes.
    const std::vector<int> waits = {50, 100, 60, 150, 0, 201, 200, 1, 300, 10};
    // Each 100-byte piece arrives after the clock advances by its wait. The first event, 0, is
    // sent before the request, and the last, 1000, comes at the end whatever the timing.
    rig.http.answer({FakeHttpClient::head(200, {length(SIZE)}), pieces(FILE_BYTES, 100), false,
                     [&](std::size_t i) { rig.clock.advance(std::chrono::milliseconds(waits.at(i))); }});
    ASSERT_TRUE(rig.run());
    // 210 ms after the file opened, then 351, then 200 (not more: nothing), 201, 300 after the last event.
    EXPECT_EQ(rig.progress(), (std::vector<std::uint64_t>{0, 300, 600, 800, 900, 1000}));

    Rig resumed;
    put_file(resumed.partial, FILE_BYTES.substr(0, 400));
    resumed.http.answer(rest_from(400));
    ASSERT_TRUE(resumed.run());
    EXPECT_EQ(resumed.progress(), (std::vector<std::uint64_t>{400, 1000})) << "no time passed: start and end only";

    Rig restarted;
    put_file(restarted.partial, FILE_BYTES.substr(0, 400));
    // The start event reports the 400 bytes held. The 200 answer rewrites from byte 0, so the next
    // event reports 300, once 201 ms have passed before the third piece.
    restarted.http.answer({FakeHttpClient::head(200), pieces(FILE_BYTES, 100), false,
                           [&](std::size_t i) { restarted.clock.advance(i == 2 ? 201ms : 0ms); }});
    ASSERT_TRUE(restarted.run());
    EXPECT_EQ(restarted.progress(), (std::vector<std::uint64_t>{400, 300, 1000})) << "a 200 restarts the count silently";

    // A finished target is answered with one event at the full size and no request.
    Rig finished;
    put_file(finished.target, FILE_BYTES);
    ASSERT_TRUE(finished.run());
    EXPECT_EQ(finished.progress(), std::vector<std::uint64_t>{1000});
}

}  // namespace
}  // namespace vexa::download
