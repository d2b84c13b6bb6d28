#pragma once
// Reads exactly one frame (plain or sealed), header included, from any Asio byte stream.
//
// The buffer grows to the declared total only after the header passed its checks, so a peer can make
// the reader allocate at most one largest sealed frame (69,677 bytes). Read errors and an early end of
// stream give "读取失败" (the detail is dropped); a bad header ends the read with its own text and
// nothing more is read. Cancelling the awaiting coroutine loses the bytes read so far.
#include <expected>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "wire/bytes.hpp"
#include "wire/error_text.hpp"
#include "wire/frame.hpp"

namespace vexa::wire {

template <typename AsyncReadStream>
boost::asio::awaitable<std::expected<Bytes, std::string>> read_frame(AsyncReadStream& stream) {
    constexpr auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    Bytes frame(HEADER_LEN, 0);
    auto [header_error, header_read] = co_await boost::asio::async_read(stream, boost::asio::buffer(frame), token);
    if (header_error || header_read != HEADER_LEN) co_return fail(error_text::read_failed);

    auto total = check_frame_header(frame);
    if (!total) co_return std::unexpected(std::move(total.error()));

    frame.resize(*total, 0);
    // A frame without control and body is complete already; some streams treat an empty read as
    // a wait or an end of stream.
    if (frame.size() > HEADER_LEN) {
        const auto rest = boost::asio::buffer(frame.data() + HEADER_LEN, frame.size() - HEADER_LEN);
        auto [rest_error, rest_read] = co_await boost::asio::async_read(stream, rest, token);
        if (rest_error || rest_read != frame.size() - HEADER_LEN) co_return fail(error_text::read_failed);
    }
    co_return frame;
}

}  // namespace vexa::wire
