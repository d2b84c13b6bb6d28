/*
 * Tests HeadReader and HttpHead through read_head, which feeds a list of lines into one reader and
 * fails if more than one head comes out. Table-driven cases give each scenario a name through
 * SCOPED_TRACE, so a failed expectation reports which case it came from. The reader cases compare
 * the status and the ordered field list. The length cases build a head directly, so that
 * content_length is tested apart from the reader.
 */
#include "platform/http_head.hpp"

#include <gtest/gtest.h>

namespace vexa::platform {
namespace {

// Feeds the lines in order; the head that came out, or nothing.
std::optional<HttpHead> read_head(const std::vector<std::string>& lines) {
    HeadReader reader;
    std::optional<HttpHead> head;
    for (const auto& line : lines) {
        auto done = reader.take_line(line);
        if (done) {
            // Each list holds at most one response, so a second head means the reader handed one
            // out too early or twice.
            EXPECT_FALSE(head) << "one head only";
            head = std::move(done);
        }
    }
    return head;
}

TEST(HttpHead, StatusAndFieldsFromTheLines) {
    const auto head = read_head({"HTTP/1.1 206 Partial Content\r\n", "Content-Range: bytes 5-9/10\r\n",
                                 "X-Empty:\r\n", "X-Spaced: \t a b \t\r\n", "\r\n"});
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 206);
    // Three, not four: the blank line ends the head and adds no field.
    ASSERT_EQ(head->headers.size(), 3u);
    EXPECT_EQ(head->header("content-range"), "bytes 5-9/10");
    EXPECT_EQ(head->header("CONTENT-RANGE"), "bytes 5-9/10");
    EXPECT_EQ(head->header("x-empty"), "");
    EXPECT_EQ(head->header("X-Spaced"), "a b");
    // A prefix of a field name must not match.
    EXPECT_EQ(head->header("Content-Rang"), std::nullopt);
}

TEST(HttpHead, ReaderCases) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::optional<int> status;  // nothing: no head comes out
        std::vector<std::pair<std::string, std::string>> fields;
    };
    const Case cases[] = {
        {"HTTP/2 status without reason", {"HTTP/2 200 \r\n", "a: 1\r\n", "\r\n"}, 200, {{"a", "1"}}},
        {"lines without line ends", {"HTTP/1.0 404 Not Found", "a: 1", ""}, 404, {{"a", "1"}}},
        {"informational heads are dropped",
         {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 103 Early Hints\r\n", "Link: </a>\r\n", "\r\n",
          "HTTP/1.1 200 OK\r\n", "b: 2\r\n", "\r\n"},
         200,
         {{"b", "2"}}},
        {"folded value continues the field", {"HTTP/1.1 200 OK\r\n", "a: x\r\n", " \ty\r\n", "\r\n"}, 200, {{"a", "x y"}}},
        {"lines without a name are skipped", {"HTTP/1.1 200 OK\r\n", "junk\r\n", ": v\r\n", "c: 3\r\n", "\r\n"}, 200, {{"c", "3"}}},
        {"no head before the blank line", {"a: 1\r\n", "\r\n"}, std::nullopt, {}},
        {"status code not three digits", {"HTTP/1.1 2000 OK\r\n", "\r\n"}, std::nullopt, {}},
        {"head not finished", {"HTTP/1.1 200 OK\r\n", "a: 1\r\n"}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto head = read_head(c.lines);
        // Presence is compared first; when neither side has a head, the case has passed and the
        // field check is skipped.
        ASSERT_EQ(head.has_value(), c.status.has_value());
        if (!head) continue;
        EXPECT_EQ(head->status, *c.status);
        // Fields become name and value pairs in arrival order, so order and repeats are checked as
        // well as values.
        std::vector<std::pair<std::string, std::string>> fields;
        for (const auto& f : head->headers) fields.emplace_back(f.name, f.value);
        EXPECT_EQ(fields, c.fields);
    }
}

TEST(HttpHead, DeclaredContentLength) {
    struct Case {
        const char* name;
        std::vector<HttpHeader> headers;
        std::optional<std::uint64_t> length;
    };
    const Case cases[] = {
        {"absent", {}, std::nullopt},
        {"plain", {{"Content-Length", "42"}}, 42},
        {"any case", {{"content-length", "0"}}, 0},
        {"largest 64-bit value", {{"Content-Length", "18446744073709551615"}}, 18446744073709551615ull},
        {"beyond 64 bits", {{"Content-Length", "18446744073709551616"}}, std::nullopt},
        {"sign", {{"Content-Length", "+5"}}, std::nullopt},
        {"not a number", {{"Content-Length", "4x2"}}, std::nullopt},
        {"empty", {{"Content-Length", ""}}, std::nullopt},
        {"repeated with the same value", {{"Content-Length", "5"}, {"Content-Length", "5"}}, 5},
        {"repeated with another value", {{"Content-Length", "5"}, {"Content-Length", "6"}}, std::nullopt},
        {"list in one field", {{"Content-Length", "5, 5"}}, std::nullopt},
        {"overridden by a transfer coding", {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Status 200 is arbitrary here, since content_length looks only at the fields.
        HttpHead head{200, c.headers};
        EXPECT_EQ(head.content_length(), c.length);
    }
}

}  // namespace
}  // namespace vexa::platform
