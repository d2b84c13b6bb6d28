#include "platform/curl_http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "platform/loopback_http_server.hpp"
#include "platform/temp_dir.hpp"
#include "platform/test_pki.hpp"

namespace vexa::platform {
namespace {

using namespace std::chrono_literals;
using Connection = LoopbackHttpServer::Connection;

// "plain text inside", gzip-compressed.
const std::string GZIP_BODY("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x2b\xc8\x49\xcc\xcc\x53\x28\x49\xad\x28\x51\xc8"
                            "\xcc\x2b\xce\x4c\x49\x05\x00\x9c\xf8\x87\xd8\x11\x00\x00\x00",
                            37);

// A client that cannot be built throws here, so the test using it stops at once instead of
// carrying on without a client.
std::shared_ptr<HttpClient> client(CurlHttpOptions options = {}) {
    auto made = make_curl_http_client(std::move(options));
    if (!made) throw std::runtime_error(made.error());
    return *made;
}

// The lambda holds its own copy of the bytes, so the reply stays valid after the argument is gone,
// and each connection gets the same bytes written once.
LoopbackHttpServer::Reply answer(std::string bytes) {
    return [bytes](Connection& c) { c.write(bytes); };
}

// Everything one request delivered to its receiver.
struct Received {
    // Counts on_head calls; the tests expect exactly 1, even when a 103 informational head comes
    // before the final one.
    int heads = 0;
    // Set when a chunk arrives while no head has been seen yet; every test that checks it expects
    // it to stay false.
    bool chunk_before_head = false;
    std::vector<std::string> chunks;
    // Joins the chunks in arrival order, so a body that came in many pieces compares as one
    // string.
    std::string body() const {
        std::string all;
        for (const auto& c : chunks) all += c;
        return all;
    }
};

// Keeps what the receiver saw next to the result, so a failed request can still be checked for
// heads or chunks it must not have delivered.
struct Outcome {
    std::expected<HttpResponse, HttpError> result;
    Received received;
};

// Both test callbacks are optional; the receiver records every head and chunk either way and
// returns proceed when a callback is absent. on_chunk gets the string just stored rather than the
// raw span.
Outcome fetch(HttpClient& http, HttpRequest request, std::function<HttpFlow(const HttpHead&)> on_head = {},
              std::function<HttpFlow(const std::string&)> on_chunk = {}) {
    Received received;
    HttpReceiver receiver;
    // These lambdas hold received by reference, so they are valid only while get runs; received is
    // moved out only after get returns.
    receiver.on_head = [&](const HttpHead& head) {
        ++received.heads;
        return on_head ? on_head(head) : HttpFlow::proceed;
    };
    receiver.on_chunk = [&](std::span<const std::uint8_t> chunk) {
        if (received.heads == 0) received.chunk_before_head = true;
        received.chunks.emplace_back(chunk.begin(), chunk.end());
        return on_chunk ? on_chunk(received.chunks.back()) : HttpFlow::proceed;
    };
    auto result = http.get(request, receiver);
    return {std::move(result), std::move(received)};
}

class CurlHttp : public ::testing::Test {
protected:
    // Both spellings are set, overwriting any value already there (last argument 1), since
    // programs differ in which one they read.
    static void SetUpTestSuite() {
        // Loopback servers are reached directly, whatever proxy the developer's environment names.
        ::setenv("no_proxy", "127.0.0.1", 1);
        ::setenv("NO_PROXY", "127.0.0.1", 1);
    }
};

// The 103 case checks that its Link field does not leak into the final head. The chunked case's
// Content-Length 99 gives no content_length, and its X-Sum trailer is absent from the head. The
// gzip body arrives as the same 37 bytes because the client turns off content decoding.
TEST_F(CurlHttp, AnswersReachTheCallerAsSent) {
    struct Case {
        const char* name;
        std::string reply;
        int status;
        std::map<std::string, std::optional<std::string>> fields;  // looked up in lower case
        std::optional<std::uint64_t> content_length;
        std::string body;
    };
    const Case cases[] = {
        {"error status with fields", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\nX-Probe: Yes\r\n\r\nabc", 404,
         {{"x-probe", "Yes"}, {"x-absent", std::nullopt}}, 3, "abc"},
        {"no body", "HTTP/1.1 204 No Content\r\n\r\n", 204, {}, std::nullopt, ""},
        {"redirect is not followed", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 4\r\n\r\nmove",
         302, {{"location", "/elsewhere"}}, 4, "move"},
        {"informational head before the final one",
         "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200,
         {{"link", std::nullopt}}, 2, "ok"},
        {"chunked body; trailer is no head field",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 99\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n"
         "X-Sum: 5\r\n\r\n",
         200, {{"x-sum", std::nullopt}}, std::nullopt, "abcde"},
        {"compressed body handed over untouched",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 37\r\n\r\n" + GZIP_BODY, 200,
         {{"content-encoding", "gzip"}}, 37, GZIP_BODY},
    };
    // One client serves every case, but each case gets a fresh server, so requests() holds only
    // that case's traffic.
    auto http = client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server(answer(c.reply));
        const auto out = fetch(*http, {server.url("/file"), {}, 5s});
        ASSERT_TRUE(out.result) << out.result.error().text;
        EXPECT_FALSE(out.result->stopped);
        const HttpHead& head = out.result->head;
        EXPECT_EQ(head.status, c.status);
        for (const auto& [name, value] : c.fields) EXPECT_EQ(head.header(name), value) << name;
        EXPECT_EQ(head.content_length(), c.content_length);
        EXPECT_EQ(out.received.heads, 1);
        EXPECT_FALSE(out.received.chunk_before_head);
        EXPECT_EQ(out.received.body(), c.body);
        const auto requests = server.requests();
        // A single logged request shows the 302 case's Location was not followed.
        ASSERT_EQ(requests.size(), 1u) << "one request, nothing followed";
        EXPECT_TRUE(requests[0].starts_with("GET /file HTTP/1.1\r\n")) << requests[0];
        EXPECT_EQ(requests[0].find("Accept-Encoding"), std::string::npos) << "no compression asked for";
    }
}

TEST_F(CurlHttp, BodyArrivesInChunksAsItComes) {
    std::string body;
    // Builds "0,1,2,..." until it reaches at least 100000 bytes; the server then writes it in
    // 7000-byte slices, and the client must hand it over in more than one chunk whose join equals
    // the body.
    for (int i = 0; body.size() < 100000; ++i) body += std::to_string(i) + ",";
    LoopbackHttpServer server([&body](Connection& c) {
        c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        for (std::size_t at = 0; at < body.size(); at += 7000) c.write(std::string_view(body).substr(at, 7000));
    });
    const auto out = fetch(*client(), {server.url(), {}, 5s});
    ASSERT_TRUE(out.result) << out.result.error().text;
    EXPECT_EQ(out.result->head.content_length(), body.size());
    EXPECT_GT(out.received.chunks.size(), 1u);
    EXPECT_EQ(out.received.body(), body);
}

// X-Empty has an empty value, which the client passes to libcurl as "X-Empty;"; the check at the
// end expects it on the wire as "X-Empty:" with nothing after the colon.
TEST_F(CurlHttp, RequestHeadersGoOutAsGiven) {
    LoopbackHttpServer server(answer("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-9/10\r\n"
                                     "Content-Length: 5\r\n\r\n56789"));
    const auto out = fetch(*client(), {server.url("/package.json"),
                                       {{"Accept-Encoding", "identity"}, {"Range", "bytes=5-"}, {"X-Empty", ""}},
                                       5s});
    ASSERT_TRUE(out.result) << out.result.error().text;
    EXPECT_EQ(out.result->head.status, 206);
    EXPECT_EQ(out.result->head.header("content-range"), "bytes 5-9/10");
    EXPECT_EQ(out.received.body(), "56789");
    const std::string request = server.requests().at(0);
    for (const char* line : {"\r\nAccept-Encoding: identity\r\n", "\r\nRange: bytes=5-\r\n", "\r\nX-Empty:\r\n"})
        EXPECT_NE(request.find(line), std::string::npos) << line << " in " << request;
}

// Content-Length of 1000000000000 means the body never completes by itself, and write is looped
// until it fails. The 30-second limit is far longer than either case needs, so only a stop ends
// the transfer. Stopping at the head gives 0 chunks; returning stop from on_chunk gives exactly 1.
// Both still count as success, with the head kept and stopped set.
TEST_F(CurlHttp, ReceiverStopsTheTransfer) {
    // The server would write for ever; only the client's stop ends the transfer.
    const auto endless = [](Connection& c) {
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n");
        const std::string block(16384, 'x');
        while (c.write(block)) {
        }
    };
    struct Case {
        const char* name;
        bool stop_at_head;
        std::size_t chunks;
    };
    for (const Case c : {Case{"at the head", true, 0}, Case{"at the first chunk", false, 1}}) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server(endless);
        const auto out = fetch(
            *client(), {server.url(), {}, 30s},
            [&](const HttpHead&) { return c.stop_at_head ? HttpFlow::stop : HttpFlow::proceed; },
            [](const std::string&) { return HttpFlow::stop; });
        ASSERT_TRUE(out.result) << out.result.error().text;
        EXPECT_TRUE(out.result->stopped);
        EXPECT_EQ(out.result->head.status, 200);
        EXPECT_EQ(out.received.chunks.size(), c.chunks);
    }
}

// The exception thrown in on_chunk does not escape get: it comes back as an error whose failure is
// body_interrupted, because the head had already arrived, and whose text carries the exception's
// message.
TEST_F(CurlHttp, ReceiverFaultEndsTheTransferAsAnError) {
    LoopbackHttpServer server(answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    const auto out = fetch(*client(), {server.url(), {}, 5s}, {},
                           [](const std::string&) -> HttpFlow { throw std::runtime_error("disk full"); });
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().failure, HttpFailure::body_interrupted);
    EXPECT_NE(out.result.error().text.find("disk full"), std::string::npos) << out.result.error().text;
}

// Cases: a silent server with a 200ms request limit fails with no_response; a body stalled after 3
// of 10 bytes with a 2s limit fails with body_interrupted; with no request limit the client's
// 200ms applies; a reply after 300ms succeeds under a 10s request limit although the client's own
// limit is 100ms, so the request's limit replaces the client's rather than the shorter one
// winning.
TEST_F(CurlHttp, TimeLimitCoversTheHeadAndTheBody) {
    const auto silent = [](Connection& c) { c.wait_until_client_leaves(); };
    const auto stalls_in_body = [](Connection& c) {
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
        c.wait_until_client_leaves();
    };
    const auto answers_late = [](Connection& c) {
        std::this_thread::sleep_for(300ms);
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    };
    struct Case {
        const char* name;
        LoopbackHttpServer::Reply reply;
        std::chrono::milliseconds client_limit;
        std::optional<std::chrono::milliseconds> request_limit;
        std::optional<HttpFailure> failure;  // nothing: the answer arrives
    };
    const Case cases[] = {
        {"no head in time", silent, 60s, 200ms, HttpFailure::no_response},
        // Long enough that the head always arrives first, even on a loaded machine.
        {"body not finished in time", stalls_in_body, 60s, 2s, HttpFailure::body_interrupted},
        {"the client's own limit", silent, 200ms, std::nullopt, HttpFailure::no_response},
        {"a request's longer limit replaces the client's", answers_late, 100ms, 10s, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server(c.reply);
        CurlHttpOptions options;
        options.time_limit = c.client_limit;
        const auto out = fetch(*client(options), {server.url(), {}, c.request_limit});
        // A result is expected exactly when the case names no failure.
        ASSERT_EQ(out.result.has_value(), !c.failure.has_value());
        if (c.failure) {
            EXPECT_EQ(out.result.error().failure, *c.failure) << out.result.error().text;
        }
    }
}

// Each case must fail with no_response before anything reaches the socket: a header value with CR
// LF or a bare LF, a name with a blank, an empty name, and three non-http schemes.
// server.connections() staying 0 after every case shows no request left.
TEST_F(CurlHttp, RequestsTheClientRefusesNeverLeave) {
    LoopbackHttpServer server(answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    // The port is whatever follows the loopback prefix in url(); the ftp and telnet cases aim at
    // it so that a live listener is there.
    const std::string port = server.url().substr(std::string("http://127.0.0.1:").size());
    struct Case {
        const char* name;
        std::string url;
        std::vector<HttpHeader> headers;
    };
    const Case cases[] = {
        {"line break in a header value", server.url(), {{"Range", "bytes=0-\r\nX-Injected: 1"}}},
        {"bare line feed in a header value", server.url(), {{"Range", "bytes=0-\nX-Injected: 1"}}},
        {"blank in a header name", server.url(), {{"Bad Name", "1"}}},
        {"empty header name", server.url(), {{"", "1"}}},
        {"ftp", "ftp://127.0.0.1:" + port, {}},
        {"local file", "file:///etc/hostname", {}},
        {"telnet", "telnet://127.0.0.1:" + port, {}},
    };
    auto http = client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = fetch(*http, {c.url, c.headers, 5s});
        ASSERT_FALSE(out.result);
        EXPECT_EQ(out.result.error().failure, HttpFailure::no_response);
        EXPECT_EQ(out.received.heads, 0);
        EXPECT_TRUE(out.received.chunks.empty());
    }
    EXPECT_EQ(server.connections(), 0);
}

// Four threads each send five requests through the same client; good counts, atomically, only the
// answers with status 200 and body "hello".
TEST_F(CurlHttp, OneClientServesSeveralThreadsAtOnce) {
    LoopbackHttpServer server([](Connection& c) { c.write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"); });
    auto http = client();
    constexpr int THREADS = 4;
    constexpr int EACH = 5;
    std::atomic<int> good = 0;
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < EACH; ++i) {
                const auto out = fetch(*http, {server.url(), {}, 10s});
                if (out.result && out.result->head.status == 200 && out.received.body() == "hello") ++good;
            }
        });
    // Clearing the vector destroys each jthread, which joins it, so every request has finished
    // before good is read.
    threads.clear();
    EXPECT_EQ(good, THREADS * EACH);
}

// The test CA is written both as one PEM file and under its hashed name in a folder. With empty
// variables, or no variables at all, the test CA is not trusted and the handshake fails. A server
// certificate for DNS:elsewhere.test fails the host check even though its CA is trusted.
TEST_F(CurlHttp, TlsTrustsTheSystemAndTheRootsTheEnvironmentAdds) {
    const TestPki pki;
    TempDir dir;
    std::ofstream(dir / "ca.pem") << pki.ca_pem();
    std::filesystem::create_directories(dir / "certs");
    std::ofstream(dir / "certs" / pki.ca_hashed_name()) << pki.ca_pem();
    const auto for_loopback = pki.server("IP:127.0.0.1");
    const auto for_elsewhere = pki.server("DNS:elsewhere.test");

    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        SSL_CTX* server;
        bool answers;
    };
    const Case cases[] = {
        {"test CA added as a file", {{"SSL_CERT_FILE", (dir / "ca.pem").string()}}, for_loopback.get(), true},
        {"test CA added as a folder", {{"SSL_CERT_DIR", (dir / "certs").string()}}, for_loopback.get(), true},
        {"a missing file leaves the folder its roots",
         {{"SSL_CERT_FILE", (dir / "missing.pem").string()}, {"SSL_CERT_DIR", (dir / "certs").string()}},
         for_loopback.get(), true},
        {"a missing folder leaves the file its roots",
         {{"SSL_CERT_FILE", (dir / "ca.pem").string()}, {"SSL_CERT_DIR", (dir / "missing").string()}},
         for_loopback.get(), true},
        {"empty variables add nothing", {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}}, for_loopback.get(), false},
        {"unknown issuer", {}, for_loopback.get(), false},
        {"certificate for another host", {{"SSL_CERT_FILE", (dir / "ca.pem").string()}}, for_elsewhere.get(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server(answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), c.server);
        // A name missing from the case's map gives nullopt; curl_http_options turns that and an
        // empty value alike into an empty path.
        const auto options = curl_http_options(15s, [&](const char* name) -> std::optional<std::string> {
            const auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        });
        const auto out = fetch(*client(options), {server.url(), {}, 5s});
        // A refused handshake comes back as no_response because no head ever arrived; on failure
        // the error text is printed to explain it.
        ASSERT_EQ(out.result.has_value(), c.answers) << (out.result ? "" : out.result.error().text);
        if (c.answers) EXPECT_EQ(out.received.body(), "ok");
        else EXPECT_EQ(out.result.error().failure, HttpFailure::no_response);
    }
}

}  // namespace
}  // namespace vexa::platform
