/*
 * Tests reading the marketFetch arguments and fetching the file. The first test feeds JSON
 * argument arrays to read_fetch_args and checks which text wins when several things are wrong, and
 * which URL and limit are accepted. The second queues one fake answer per case and checks the body
 * or error text. It also checks that exactly one request went out, with no header fields and the
 * fetch time limit.
 */
#include "download/market_fetch.hpp"

#include <gtest/gtest.h>

#include "download/download_texts.hpp"
#include "platform/fake_http_client.hpp"

namespace vexa::download {
namespace {

using nlohmann::json;
using platform::FakeHttpClient;

TEST(MarketFetch, ArgumentsAreCheckedInTheirFixedOrder) {
    struct Case {
        const char* name;
        json args;
        std::string_view error;  // empty: accepted
        std::string url = {};
        std::uint64_t limit = 0;
    };
    // Accepted addresses come back serialized, with lowercase scheme and host and no fragment. An
    // unparsable address is reported before a bad limit, but a bad scheme only after it. Limits 1
    // and 25165824 pass; 0, 25165825, -1, 1.5 and "100" fail.
    const Case cases[] = {
        {"address and limit", json::array({"HTTPS://Market.example/c.json#x", 4194304}), "",
         "https://market.example/c.json", 4194304},
        {"largest limit", json::array({"http://m/c", 25165824}), "", "http://m/c", 25165824},
        {"smallest limit", json::array({"http://m/c", 1}), "", "http://m/c", 1},
        {"address missing", json::array(), "参数无效"},
        {"address not a text", json::array({7, 1}), "参数无效"},
        {"unparsable address beats a bad limit", json::array({"no address", 0}), text::URL_INVALID},
        {"bad scheme loses to a bad limit", json::array({"ftp://m/c", 0}), text::FETCH_LIMIT_INVALID},
        {"limit missing", json::array({"http://m/c"}), text::FETCH_LIMIT_INVALID},
        {"limit 0", json::array({"http://m/c", 0}), text::FETCH_LIMIT_INVALID},
        {"limit one too many", json::array({"http://m/c", 25165825}), text::FETCH_LIMIT_INVALID},
        {"limit negative", json::array({"http://m/c", -1}), text::FETCH_LIMIT_INVALID},
        {"limit a fraction", json::array({"http://m/c", 1.5}), text::FETCH_LIMIT_INVALID},
        {"limit a text", json::array({"http://m/c", "100"}), text::FETCH_LIMIT_INVALID},
        {"ftp", json::array({"ftp://m/c", 1}), text::URL_INVALID},
        {"user name", json::array({"http://u@m/c", 1}), text::URL_INVALID},
        {"password", json::array({"http://:p@m/c", 1}), text::URL_INVALID},
        {"no host", json::array({"file:///etc/hostname", 1}), text::URL_INVALID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = read_fetch_args(c.args);
        if (!c.error.empty()) {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error(), c.error);
            continue;
        }
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(read->url, c.url);
        EXPECT_EQ(read->limit, c.limit);
        EXPECT_EQ(read->time_limit, FETCH_TIMEOUT);
    }
}

TEST(MarketFetch, AnswersTheBodyOrTheTextOfWhatWentWrong) {
    const auto head = [](int status, std::optional<std::size_t> length = std::nullopt) {
        std::vector<platform::HttpHeader> fields;
        if (length) fields.push_back({"Content-Length", std::to_string(*length)});
        return FakeHttpClient::head(status, fields);
    };
    struct Case {
        const char* name;
        FakeHttpClient::Exchange answer;
        std::uint64_t limit;
        std::optional<std::string> body;  // nothing: the error
        std::string_view error = {};
    };
    const std::string limit_bytes(100, 'a');
    // A declared length equal to the limit passes, while 101 is refused at the head. A body
    // without a declared length is counted as it arrives: 100 bytes pass, and one more byte is
    // refused. 204 and an empty 200 give empty text, 299 still counts as 2xx, and 302 is refused,
    // not followed.
    const Case cases[] = {
        {"body in pieces", {head(200, 6), {"cat", "alog"}, false, {}}, 100, "catalog"},
        {"body of exactly the limit", {head(200), {limit_bytes.substr(0, 60), limit_bytes.substr(60)}, false, {}}, 100, limit_bytes},
        {"declared length of exactly the limit", {head(200, 100), {limit_bytes}, false, {}}, 100, limit_bytes},
        {"one byte over the limit", {head(200), {limit_bytes, "b"}, false, {}}, 100, {}, text::FETCH_TOO_LARGE},
        {"declared length over the limit", {head(200, 101), {}, false, {}}, 100, {}, text::MARKET_ANSWER_INVALID},
        {"204", {head(204), {}, false, {}}, 100, ""},
        {"empty 200", {head(200, 0), {}, false, {}}, 100, ""},
        {"299", {head(299), {"x"}, false, {}}, 100, "x"},
        {"404", {head(404), {"missing"}, false, {}}, 100, {}, text::MARKET_ANSWER_INVALID},
        {"302 is not followed", {head(302), {}, false, {}}, 100, {}, text::MARKET_ANSWER_INVALID},
        {"no answer", {std::nullopt, {}, false, {}}, 100, {}, text::MARKET_CONNECT_FAILED},
        {"body cut", {head(200), {"cat"}, true, {}}, 100, {}, text::FETCH_INTERRUPTED},
        {"lone 0xFF", {head(200), {"\xff"}, false, {}}, 100, {}, text::FETCH_NOT_UTF8},
        {"UTF-8 split across pieces", {head(200), {"\xe7\xbb", "\xb4"}, false, {}}, 100, "\xe7\xbb\xb4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpClient http;
        http.answer(c.answer);
        const auto got = market_fetch(http, {"http://m/c", c.limit, FETCH_TIMEOUT});
        if (c.body) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *c.body);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.error);
        }
        // Checked for every case, failures included: exactly one request, with no header fields
        // and the fetch time limit.
        ASSERT_EQ(http.requests().size(), 1u);
        EXPECT_TRUE(http.requests()[0].headers.empty());
        EXPECT_EQ(http.requests()[0].time_limit, FETCH_TIMEOUT);
    }
}

}  // namespace
}  // namespace vexa::download
