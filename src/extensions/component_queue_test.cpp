#include "extensions/component_queue.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/child_process.hpp"

namespace vexa::extensions {
namespace {

using nlohmann::json;

// A component's input pipe as the writer leaves it: the writing end non-blocking.
struct InputPipe {
    platform::UniqueFd read_end;
    platform::UniqueFd write_end;

    InputPipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2");
        read_end.reset(ends[0]);
        write_end.reset(ends[1]);
    }
    // Everything in the pipe now.
    std::string take() {
        std::string out;
        char buffer[65536];
        ssize_t n = 0;
        while ((n = ::read(read_end.get(), buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }
    std::size_t fill() {
        const std::string block(4096, 'x');
        std::size_t filled = 0;
        ssize_t n = 0;
        while ((n = ::write(write_end.get(), block.data(), block.size())) > 0) filled += static_cast<std::size_t>(n);
        return filled;
    }
};

json message(int n) { return {{"method", "network"}, {"n", n}}; }

TEST(ComponentQueueTest, SendersWriteIntoTheAttachedPipeOnlyWhenNothingIsAheadOfThem) {
    ComponentQueue queue(8);
    InputPipe pipe;
    // Before the writer attaches the pipe (its start message goes first), lines wait in the queue.
    ASSERT_TRUE(queue.try_send(message(1)));
    queue.attach_pipe(pipe.write_end.get());
    ASSERT_TRUE(queue.try_send(message(2)));
    EXPECT_EQ(pipe.take(), "");

    // The writer holds line 1 and has not finished it: line 3 waits behind line 2.
    EXPECT_EQ(queue.receive(), component_line(message(1)));
    ASSERT_TRUE(queue.try_send(message(3)));
    queue.line_written();
    EXPECT_EQ(queue.receive(), component_line(message(2)));
    queue.line_written();
    EXPECT_EQ(queue.receive(), component_line(message(3)));
    queue.line_written();
    EXPECT_EQ(pipe.take(), "");

    // Nothing queued and the writer idle: the sender writes the line itself.
    ASSERT_TRUE(queue.try_send(message(4)));
    EXPECT_EQ(pipe.take(), component_line(message(4)));
    EXPECT_EQ(queue.try_receive(), std::nullopt);
}

TEST(ComponentQueueTest, WhatAFullPipeDoesNotTakeGoesToTheWriterAheadOfLaterLines) {
    ComponentQueue queue(8);
    InputPipe pipe;
    queue.attach_pipe(pipe.write_end.get());
    const std::size_t filled = pipe.fill();
    // Room for part of the next line only.
    char drained[4096];
    ASSERT_EQ(::read(pipe.read_end.get(), drained, sizeof drained), static_cast<ssize_t>(sizeof drained));
    const json big{{"method", "packet"}, {"packet", std::string(3 * 4096, 'p')}};
    ASSERT_TRUE(queue.try_send(big));
    ASSERT_TRUE(queue.try_send(message(2)));

    const std::string in_pipe = pipe.take();
    ASSERT_EQ(in_pipe.size(), filled);
    std::string sent = in_pipe.substr(filled - sizeof drained);
    while (const auto line = queue.try_receive()) sent += *line;
    EXPECT_EQ(sent, component_line(big) + component_line(message(2)));
}

TEST(ComponentQueueTest, ABrokenPipeCountsTheLineAsSentThenClosesTheQueue) {
    // SIGPIPE keeps its default here: a sender's write into the broken pipe must not raise it.
    ComponentQueue queue(8);
    InputPipe pipe;
    queue.attach_pipe(pipe.write_end.get());
    pipe.read_end.reset();

    EXPECT_TRUE(queue.try_send(message(1)));
    EXPECT_EQ(queue.receive(), std::nullopt);  // the writer ends
    EXPECT_FALSE(queue.try_send(message(2)));
}

TEST(ComponentQueueTest, TheQueueRefusesOnceFullAndAfterEitherSideClosed) {
    ComponentQueue full(2);
    EXPECT_TRUE(full.try_send(message(1)));
    EXPECT_TRUE(full.try_send(message(2)));
    EXPECT_FALSE(full.try_send(message(3)));

    // Released: what was queued still goes out, nothing more comes in.
    ComponentQueue released(2);
    ASSERT_TRUE(released.try_send(message(1)));
    released.close_sending();
    EXPECT_FALSE(released.try_send(message(2)));
    EXPECT_EQ(released.receive(), component_line(message(1)));
    EXPECT_EQ(released.receive(), std::nullopt);

    // The writer ended: the pipe it closes is no longer written.
    ComponentQueue ended(2);
    InputPipe pipe;
    ended.attach_pipe(pipe.write_end.get());
    ended.close_receiving();
    EXPECT_FALSE(ended.try_send(message(1)));
    EXPECT_EQ(pipe.take(), "");
}

}  // namespace
}  // namespace vexa::extensions
