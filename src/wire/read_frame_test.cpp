/*
 * Tests read_frame against a scripted in-memory stream. It checks that exactly one frame is taken
 * whatever the pieces, that early ends and read errors give one error text, and that a bad header
 * stops the read after the header. ScriptedStream completes every read by posting its handler, so
 * each read goes through run_read, which runs the io_context until the coroutine ends.
 */
#include "wire/read_frame.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/error.hpp>

#include "wire/test_helpers.hpp"

namespace vexa::wire {
namespace {

namespace asio = boost::asio;

// A byte stream that hands out scripted bytes in pieces of at most `piece` bytes, can fail one read
// with an error, and counts every byte a reader asked for.
class ScriptedStream {
public:
    using executor_type = asio::any_io_executor;

    // The default piece is larger than any frame, so each read fills the whole request unless a
    // smaller piece is given.
    ScriptedStream(asio::io_context& io, Bytes bytes, std::size_t piece = 1 << 20)
        : executor_(io.get_executor()), bytes_(std::move(bytes)), piece_(piece) {}

    executor_type get_executor() { return executor_; }

    // The index counts calls to async_read_some from 0. The default fail_at_ is the largest
    // size_t, which no test reaches.
    void fail_read(std::size_t index) { fail_at_ = index; }
    std::size_t consumed() const { return position_; }
    std::size_t largest_request() const { return largest_request_; }

    template <typename MutableBuffers, typename Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        // The handler is posted, not called inline, so a read never completes inside the call that
        // started it.
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& buffers) {
                boost::system::error_code error;
                std::size_t n = 0;
                const std::size_t requested = asio::buffer_size(buffers);
                // Tests use the largest buffer any one call offered to prove read_frame never
                // asked beyond the declared frame.
                largest_request_ = std::max(largest_request_, requested);
                // The count moves on every call, including calls that fail or meet the end of the
                // script.
                if (reads_++ == fail_at_) {
                    error = asio::error::connection_reset;
                } else if (position_ == bytes_.size()) {
                    error = asio::error::eof;
                } else {
                    // buffer_copy also stops at the buffer's size, so n is the smallest of the
                    // request, the piece and the bytes left.
                    n = asio::buffer_copy(buffers, asio::buffer(bytes_.data() + position_,
                                                                std::min(piece_, bytes_.size() - position_)));
                    position_ += n;
                }
                asio::post(executor_, [handler = std::move(handler), error, n]() mutable { handler(error, n); });
            },
            token, buffers);
    }

private:
    executor_type executor_;
    Bytes bytes_;
    std::size_t piece_;
    std::size_t position_ = 0;
    std::size_t reads_ = 0;
    std::size_t fail_at_ = static_cast<std::size_t>(-1);
    std::size_t largest_request_ = 0;
};

std::expected<Bytes, std::string> run_read(asio::io_context& io, ScriptedStream& stream) {
    std::optional<std::expected<Bytes, std::string>> result;
    // The coroutine writes `result` before io.run returns, because run only returns once no work
    // is left.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { result = co_await read_frame(stream); }, asio::detached);
    io.run();
    // Restarting lets the same io_context run a second read on the same stream.
    io.restart();
    // value() throws if the coroutine never set a result.
    return std::move(result.value());
}

const Bytes HELLO = testing::from_hex("FCFC 00000011 00000000 00000000 03 01 00");
// The declared total 0x1A is 26: the 17-byte header plus 7 control bytes and 2 body bytes, the
// lengths declared after it.
const Bytes REQUEST = testing::from_hex("FCFC 0000001A 00000007 00000002 03 10 00 6f703a3230300a 7b7d");

TEST(ReadFrame, ReadsExactlyOneFrameWhateverThePieces) {
    // With a piece of 17 the header arrives in one read. With 1000 the stream could hand out both
    // frames at once, but consumed() shows read_frame takes only the first.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{17}, std::size_t{1000}}) {
        asio::io_context io;
        ScriptedStream stream(io, testing::concat({REQUEST, HELLO}), piece);
        EXPECT_EQ(run_read(io, stream), REQUEST) << piece;
        EXPECT_EQ(stream.consumed(), REQUEST.size()) << piece;
        EXPECT_EQ(run_read(io, stream), HELLO) << piece;
    }
}

TEST(ReadFrame, ReadsSealedFramesWhole) {
    // The total 0x3C is 60, that is 17 + 5 + 10 + 28. read_frame does not decrypt, so filler bytes
    // stand for the sealed part.
    Bytes sealed = testing::from_hex("FCFC 0000003C 00000005 0000000A 03 04 01");
    sealed.resize(60, 0x5A);
    asio::io_context io;
    ScriptedStream stream(io, sealed, 7);
    EXPECT_EQ(run_read(io, stream), sealed);
}

TEST(ReadFrame, EarlyEndOrErrorGivesReadFailed) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::size_t fail_read;
    };
    const std::size_t never = static_cast<std::size_t>(-1);
    // With pieces of 1 byte, read 5 falls inside the 17-byte header and read 20 in the rest.
    // "header only" makes the second read meet the end of stream.
    const Case cases[] = {
        {"nothing", {}, never},
        {"10 bytes", Bytes(REQUEST.begin(), REQUEST.begin() + 10), never},
        {"header only", Bytes(REQUEST.begin(), REQUEST.begin() + 17), never},
        {"one byte short", Bytes(REQUEST.begin(), REQUEST.end() - 1), never},
        {"error on the first read", REQUEST, 0},
        {"error in the header", REQUEST, 5},
        {"error in the rest", REQUEST, 20},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        ScriptedStream stream(io, c.bytes, 1);
        if (c.fail_read != never) stream.fail_read(c.fail_read);
        const auto result = run_read(io, stream);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), "读取失败") << c.name;
    }
}

TEST(ReadFrame, BadHeaderStopsBeforeTheRest) {
    // The claimed length fails the header check before any resize. The 200 bytes give the reader
    // plenty it could have read on.
    Bytes huge_claim = testing::from_hex("FCFC FFFFFFFF 00000000 FFFFFFEE 03 10 00");
    huge_claim.resize(200, 0);
    Bytes bad_magic = REQUEST;
    bad_magic[0] = 0x00;
    const std::pair<Bytes, const char*> cases[] = {
        {huge_claim, "Invalid frame length"},
        {bad_magic, "Invalid frame header"},
    };
    for (const auto& [bytes, error] : cases) {
        asio::io_context io;
        ScriptedStream stream(io, bytes);
        const auto result = run_read(io, stream);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), error);
        // Exactly the header was taken, so nothing after a refused header is consumed.
        EXPECT_EQ(stream.consumed(), HEADER_LEN);
        EXPECT_EQ(stream.largest_request(), HEADER_LEN);
    }
}

TEST(ReadFrame, NeverAsksForMoreThanTheDeclaredFrame) {
    // The total 0x1102D is 69,677, that is 17 + 4,096 control + 65,536 body + 28.
    Bytes largest = testing::from_hex("FCFC 0001102D 00001000 00010000 03 40 01");
    largest.resize(MAX_SEALED_FRAME_LEN, 1);
    asio::io_context io;
    ScriptedStream stream(io, testing::concat({largest, HELLO}));
    const auto result = run_read(io, stream);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->size(), 69677u);
    // The rest is asked for in one request of 69,660 bytes, never more.
    EXPECT_LE(stream.largest_request(), MAX_SEALED_FRAME_LEN - HEADER_LEN);
    EXPECT_EQ(stream.consumed(), MAX_SEALED_FRAME_LEN);
    EXPECT_EQ(run_read(io, stream), HELLO);
}

}  // namespace
}  // namespace vexa::wire
